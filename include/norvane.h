/* Norvane: whether the current user's browser start page is a known bad web address.
 *
 * The library's one export, for C and C++ hosts. A host loads Norvane.dll (libnorvane.so
 * on Linux) by name and finds NorvaneHasBadUrl with GetProcAddress (dlsym), calling it
 * through NorvaneHasBadUrlFn, or links against the import library and calls it directly.
 *
 * What a host can rely on:
 * - All `size` bytes of `buffer` are zeroed first, and nothing is ever written beyond
 *   them. The start page is copied there with its terminator when it fits; a null buffer,
 *   or one too small for the page, receives nothing more. 200 bytes hold any page read.
 * - The answer is 1 when a listed address contains the start page, and 0 otherwise,
 *   also on any failure: no start page, one longer than 199 bytes (which is not read),
 *   a data file that cannot be read, no memory. Nothing is thrown and nothing else is reported.
 * - It may be called on any thread; calls share nothing but the data file.
 * - The list is "Telmarin.dat" in the library's own folder. A missing data file is
 *   created there by the first call, so the host either makes that folder writable for
 *   its users or puts the file there before the first call.
 */
#ifndef NORVANE_H
#define NORVANE_H

/* The calling convention: stdcall on 32-bit Windows, where the callee removes its
 * arguments; the platform's own elsewhere. */
#ifdef _WIN32
#define NORVANE_CALL __stdcall
#else
#define NORVANE_CALL
#endif

/* Hosts import the function; the library, which defines NORVANE_BUILDING_LIBRARY, exports
 * it (on Windows by the module definition file, which names it without decoration at
 * ordinal 1). */
#if defined(NORVANE_BUILDING_LIBRARY)
#ifdef _WIN32
#define NORVANE_API
#else
#define NORVANE_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define NORVANE_API __declspec(dllimport)
#else
#define NORVANE_API
#endif

#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1900))
#define NORVANE_NOEXCEPT noexcept
#else
#define NORVANE_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The export's type, for a host that finds it at run time. */
typedef int(NORVANE_CALL* NorvaneHasBadUrlFn)(char* buffer, unsigned int size);

/* Writes the current user's start page into `buffer` (`size` bytes) and answers 1 when
 * it is listed, 0 otherwise. */
NORVANE_API int NORVANE_CALL NorvaneHasBadUrl(char* buffer, unsigned int size) NORVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* NORVANE_H */
