# Reads the logs of a run of SQLite's test suite (scripts/sqlite-suite.sh) and says
# whether it passed: every failure in a mode of ours must also fail on the stock engine
# or be pinned, by name and with its reason, in the pinned-failures file.
#
#   tclsh summarise.tcl RUNS PINNED "MODE ..." FILE ...
#
# A file that ran no case, stopped before it printed its count, or left memory or files
# behind fails in that mode (under the names "FILE:no-cases", "FILE:stopped",
# "FILE:leak"), and so does a test whose crash child failed before its crash point
# ("TEST:crash-child"); they can be pinned under those names like any test.
lassign $argv runs pinnedFile modes
set files [lrange $argv 3 end]

# Pins: "MODES NAME REASON...", MODES "*" or a comma-separated list of modes; NAME may be
# a glob pattern.
set pins {}
set f [open $pinnedFile]
while {[gets $f line] >= 0} {
  set line [string trim $line]
  if {$line eq "" || [string index $line 0] eq "#"} continue
  regexp {^(\S+)\s+(\S+)\s+(.*)$} $line -> pinModes name reason
  lappend pins [list [split $pinModes ,] $name $reason]
}
close $f

proc readFile {path} {
  if {![file exists $path]} { return "" }
  set f [open $path]
  fconfigure $f -translation binary
  set text [read $f]
  close $f
  return $text
}

# The failures of FILE in MODE, and its count of cases.
proc outcome {runs mode file} {
  if {[file exists $runs/$mode/$file/skipped]} { return [list {} skipped 0] }
  set log [readFile $runs/$mode/$file/log]
  set failed {}
  set cases 0
  if {![regexp {(\d+) errors out of (\d+) tests} $log -> errors cases]} {
    # Stopped before its count: the cases it ran are those it printed.
    set cases [regexp -all -line {^\S+\.\.\.(?: Ok)?$} $log]
    lappend failed $file:stopped
  } elseif {$cases == 0} {
    lappend failed $file:no-cases
  }
  if {[regexp -line {^!Failures on these tests: (.*)$} $log -> names]} {
    lappend failed {*}$names
  }
  # Also the failures of a file that stopped before its list.
  foreach {- name} [regexp -all -inline -line {^! (\S+) expected: } $log] { lappend failed $name }
  if {[regexp {Unfreed memory|files were left open} $log]} { lappend failed $file:leak }
  # A crash child's error is charged to the test that ran it: "TEST:crash-child".
  set current $file
  foreach line [split $log \n] {
    if {[regexp {^(\S+)\.\.\.} $line -> name]} { set current $name }
    if {[string first NORVANE-CRASH-CHILD-ERROR: $line] >= 0} { lappend failed $current:crash-child }
  }
  set seconds [string trim [readFile $runs/$mode/$file/seconds]]
  return [list [lsort -unique $failed] $cases $seconds]
}

proc pinFor {pins mode name} {
  foreach pin $pins {
    lassign $pin pinModes pattern reason
    if {("*" in $pinModes || $mode in $pinModes) && [string match $pattern $name]} {
      return $pin
    }
  }
  return ""
}

set unexpected 0
set used {}
set table {}
foreach file $files {
  set row [list $file]
  lassign [outcome $runs stock $file] stockFailed
  foreach mode $modes {
    lassign [outcome $runs $mode $file] failed cases seconds
    set pinned 0
    set stock 0
    set new {}
    if {$mode ne "stock"} {
      foreach name $failed {
        if {$name in $stockFailed} { incr stock; continue }
        set pin [pinFor $pins $mode $name]
        if {$pin ne ""} { incr pinned; dict set used $pin 1; continue }
        lappend new $name
      }
    }
    lappend row "$cases/[llength $failed]/$pinned/[llength $new]/${seconds}s"
    if {[llength $new] > 0} {
      incr unexpected [llength $new]
      set shown [lrange $new 0 19]
      if {[llength $new] > 20} { lappend shown "... ([llength $new] in all)" }
      puts "UNEXPECTED in $mode $file: $shown"
    }
  }
  lappend table $row
}

puts ""
puts "Cases / failed / pinned / unexpected / time, per file and mode (failures that also"
puts "fail on the stock engine are neither pinned nor unexpected):"
puts [format "%-18s %s" file [join [lmap m $modes {format %-22s $m}] " "]]
foreach row $table {
  puts [format "%-18s %s" [lindex $row 0] [join [lmap c [lrange $row 1 end] {format %-22s $c}] " "]]
}
foreach mode $modes {
  set total 0
  foreach file $files {
    set cases [lindex [outcome $runs $mode $file] 1]
    if {$cases ne "skipped"} { incr total $cases }
  }
  puts "$mode: $total cases in [llength $files] files"
}
foreach pin $pins {
  lassign $pin pinModes pattern reason
  if {[dict exists $used $pin] && [string match OPEN:* $reason]} {
    puts "open finding (pinned until fixed): $pattern in [join $pinModes ,]: $reason"
  }
}
foreach pin $pins {
  if {![dict exists $used $pin]} { puts "pin not needed in this run: [lrange $pin 0 1]" }
}
if {$unexpected > 0} {
  puts "sqlite-suite: $unexpected unexpected failures"
  exit 1
}
puts "sqlite-suite: no unexpected failure"
