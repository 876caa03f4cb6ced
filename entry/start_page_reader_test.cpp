// The counted text's sharing and copying, its release on many threads, and what it does
// when no memory can be had.
#include "entry/start_page_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The replacements below pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation failures on demand, for this thread only; and one watched text whose frees
// are counted. The watched block is not given back when it is freed, so that a second
// free of it is counted, in every build, instead of corrupting the heap.
namespace {
thread_local bool failAllocations = false;
std::atomic<bool> watchNextText{false};
std::atomic<void*> watchedText{nullptr};
std::atomic<int> watchedFrees{0};

void Free(void* p) noexcept {
  if (p != nullptr && p == watchedText.load()) {
    ++watchedFrees;
    return;
  }
  std::free(p);
}
}  // namespace
void* operator new(size_t size) {
  if (failAllocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The text's representations are the only blocks allocated this way.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (failAllocations) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && watchNextText.exchange(false)) watchedText = p;
  return p;
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace {

using entry::CountedString;

TEST(CountedString, EmptyValuesShareOneRepresentation) {
  CountedString a;
  CountedString b;
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(a.chars(), b.chars());
  a.assign("");
  EXPECT_EQ(a.chars(), b.chars());
  a.makeLower();
  EXPECT_EQ(a.chars(), b.chars());
  EXPECT_STREQ("", a.chars());
}

TEST(CountedString, CopiesShareUntilOneWrites) {
  CountedString original;
  original.assign("MiXeD");
  CountedString copy(original);
  EXPECT_EQ(original.chars(), copy.chars());

  copy.makeLower();  // un-shares first
  EXPECT_NE(original.chars(), copy.chars());
  EXPECT_STREQ("MiXeD", original.chars());
  EXPECT_STREQ("mixed", copy.chars());

  CountedString third;
  third = original;
  EXPECT_EQ(original.chars(), third.chars());
  char* writable = third.writableBuffer();
  ASSERT_NE(nullptr, writable);
  EXPECT_NE(original.chars(), writable);
  writable[0] = 'm';
  EXPECT_STREQ("MiXeD", original.chars());

  const char* before = original.chars();  // now private again: changed in place
  original.makeLower();
  EXPECT_EQ(before, original.chars());
  EXPECT_EQ(before, original.writableBuffer());
  EXPECT_STREQ("mixed", original.chars());
}

TEST(CountedString, AssignReusesRoomAndGrows) {
  CountedString text;
  text.assign("longer text");
  const char* first = text.chars();
  text.assign("short");
  EXPECT_EQ(first, text.chars());
  EXPECT_STREQ("short", text.chars());
  text.assign("a good deal longer than before");
  EXPECT_STREQ("a good deal longer than before", text.chars());
  CountedString shared(text);
  text.assign("x");  // a shared representation is never written
  EXPECT_STREQ("a good deal longer than before", shared.chars());
  EXPECT_STREQ("x", text.chars());
}

TEST(CountedString, NoMemoryLeavesItEmptyOrUnchanged) {
  CountedString text;
  failAllocations = true;
  text.assign("page");
  failAllocations = false;
  EXPECT_TRUE(text.isEmpty());

  text.assign("Page");
  CountedString copy(text);
  failAllocations = true;
  EXPECT_EQ(nullptr, copy.writableBuffer());
  EXPECT_STREQ("Page", copy.chars());
  copy.makeLower();
  failAllocations = false;
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_STREQ("Page", text.chars());
}

// Watches the next text representation allocated: how often it has been freed since.
class WatchedText {
 public:
  WatchedText() {
    watchedFrees = 0;
    watchNextText = true;
  }
  ~WatchedText() {
    watchNextText = false;
    std::free(watchedText.exchange(nullptr));
  }
  WatchedText(const WatchedText&) = delete;
  WatchedText& operator=(const WatchedText&) = delete;

  int frees() const { return watchedFrees.load(); }
};

// The count goes through the platform's atomic calls; the text is freed when the
// decrement returns zero, so the calls must return the new count.
TEST(CountedString, TheLastCopyToGoFreesTheText) {
  WatchedText watched;
  {
    CountedString original;
    original.assign("http://example.com/");
    {
      CountedString copy(original);
      CountedString assigned;
      assigned = copy;
      assigned = original;  // the same representation: the count stays
    }
    EXPECT_EQ(0, watched.frees()) << "freed while the original still holds it";
    CountedString last(original);
    original.assign("");  // shared: lets go of the text instead of writing it
    EXPECT_EQ(0, watched.frees()) << "freed while a copy still holds it";
  }
  EXPECT_EQ(1, watched.frees());
}

TEST(CountedString, CopiesOnManyThreadsFreeTheTextOnce) {
  WatchedText watched;
  std::vector<std::thread> threads;
  std::atomic<bool> start{false};  // the threads copy at the same time, not one after another
  {
    CountedString shared;
    shared.assign("http://example.com/");
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([shared, &start] {
        while (!start) std::this_thread::yield();
        for (int i = 0; i < 20000; ++i) {
          CountedString copy(shared);
          CountedString another;
          another = copy;
        }
      });
    }
    start = true;
  }  // the last copy, wherever it is, frees the text: a lost decrement would leave it,
     // a lost increment would free it twice
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(1, watched.frees());
}

}  // namespace
