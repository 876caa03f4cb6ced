# Loaded by testfixture at its start in every mode but stock (suite_glue.cpp).
#
# The harness's "sqlite3" command is wrapped below the test suite's own wrapper
# (tester.tcl), which then sees an encryption codec: "sqlite3 -has-codec" answers 1 in
# the keyed modes, so test files that read a file's raw bytes call do_not_use_codec and
# open their files plain, as the suite intends for an encrypting build. Every other open
# is keyed, also in child processes (crash children), which inherit
# NORVANE_SUITE_PLAIN from a parent that uses no codec.
#
# Crash children are watched: one that fails before its crash point, with an I/O error
# or any other error, proves nothing about recovery, yet its exit status reads as the
# crash the test expects. Such a child prints a line "NORVANE-CRASH-CHILD-ERROR: ..."
# (into the parent's output, which the suite's runner counts).

set norvane_suite_keytext norvane-suite
rename sqlite3 norvane_sqlite3_command

proc norvane_suite_keyed {} {
  if {$::norvane_suite_mode ni {keyed-call keyed-open}} { return 0 }
  if {[info exists ::do_not_use_codec]} { set ::env(NORVANE_SUITE_PLAIN) 1 }
  return [expr {![info exists ::env(NORVANE_SUITE_PLAIN)]}]
}

# A file name as a URI carrying the key, for keyed-open.
proc norvane_suite_keyed_name {name} {
  if {$name eq "" || $name eq ":memory:"} { return $name }
  set key "key=$::norvane_suite_keytext"
  if {[string match file:* $name]} {
    set hash [string first # $name]
    set tail ""
    if {$hash >= 0} {
      set tail [string range $name $hash end]
      set name [string range $name 0 [expr {$hash - 1}]]
    }
    if {[string first ? $name] >= 0} { return "$name&$key$tail" }
    return "$name?$key$tail"
  }
  set path [string map {% %25 ? %3f # %23} $name]
  if {[string index $path 0] eq "/"} { set path "//$path" }
  return "file:$path?$key"
}

proc sqlite3 {args} {
  if {[llength $args] == 1 && [lindex $args 0] eq "-has-codec"} {
    return [expr {$::norvane_suite_mode in {keyed-call keyed-open}}]
  }
  if {[llength $args] < 2 || [string index [lindex $args 0] 0] eq "-"} {
    return [uplevel 1 [list norvane_sqlite3_command {*}$args]]
  }
  # Opening a connection: sqlite3 NAME ?FILE? ?-option value ...?
  set keyed [norvane_suite_keyed]
  set out [list [lindex $args 0]]
  set file ""
  set hasFile 0
  set uri 0
  for {set i 1} {$i < [llength $args]} {incr i} {
    set a [lindex $args $i]
    if {[string index $a 0] ne "-"} {
      set file $a
      set hasFile 1
      continue
    }
    set v [lindex $args [incr i]]
    if {$a eq "-key"} continue
    if {$a eq "-uri"} { set uri [string is true -strict $v] }
    lappend out $a $v
  }
  if {$::norvane_suite_mode eq "keyed-call"} {
    norvane_suite_key [expr {$keyed ? $::norvane_suite_keytext : ""}]
  }
  if {$hasFile} {
    if {$keyed && $::norvane_suite_mode eq "keyed-open" &&
        ($uri || ![string match file:* $file])} {
      set file [norvane_suite_keyed_name $file]
      lappend out -uri 1
    }
    set out [linsert $out 1 $file]
  }
  return [uplevel 1 [list norvane_sqlite3_command {*}$out]]
}

if {$norvane_suite_mode eq "keyed-call" && [norvane_suite_keyed]} {
  norvane_suite_key $norvane_suite_keytext
}

# After tester.tcl has defined crashsql, wrap it to report crash children that failed.
proc norvane_suite_after_source {command code result op} {
  set file [lindex $command end]
  if {[file tail $file] ne "tester.tcl" || [info commands norvane_crashsql] ne ""} return
  if {[info commands crashsql] eq ""} return
  rename crashsql norvane_crashsql
  proc crashsql {args} {
    set r [uplevel 1 [list norvane_crashsql {*}$args]]
    if {[lindex $r 0] != 0 && [lindex $r 1] ne "child process exited abnormally"} {
      puts "NORVANE-CRASH-CHILD-ERROR: [lindex $r 1]"
    }
    return $r
  }
}
trace add execution source leave norvane_suite_after_source

# The main script: runs the script named first on the command line, as the harness does.
proc norvane_suite_main {} {
  global argv argv0
  set argv0 [lindex $argv 0]
  set argv [lrange $argv 1 end]
  if {[catch {uplevel #0 [list source $argv0]} message options]} {
    if {[file tail $argv0] eq "crash.tcl"} { puts "NORVANE-CRASH-CHILD-ERROR: $message" }
    return -options $options $message
  }
}
