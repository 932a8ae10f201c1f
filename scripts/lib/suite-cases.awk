# Reads what one CTest run printed (its console output) and the full output
# of every test it ran (CTest's LastTest.log), and prints either the case
# counts or the output of the failed tests:
#
#   awk -v mode=counts -f suite-cases.awk console.log full.log
#     -> "<passed> <failed> <skipped> <entries>"
#   awk -v mode=failures -v limit=80 -f suite-cases.awk console.log full.log
#     -> each failed entry's output, at most <limit> lines of each
#
# A CTest entry may be one GoogleTest case (native runs) or a whole test
# binary (runs under Wine). Where an entry's output has GoogleTest's closing
# counts, those are its cases; any other entry is one case with CTest's own
# verdict. The verdict comes from the console output: the full log records
# some entries that failed (a missing executable) as passed. An entry that
# failed counts at least one failed case even when every case it ran passed
# (a crash at exit, a time-out after the last case).

FNR == 1 { file++ }

# First file: CTest's verdict per entry.
file == 1 && /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
  rest = $0
  sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", rest)
  # The name (it may hold spaces) ends where the dots and the verdict begin
  # ("Passed", "***Failed", "Subprocess killed***Exception: ...", ...); a
  # name too long for dots is followed by spaces alone.
  if (!match(rest, / \.+ *[A-Z*]/))
    match(rest, /  +[A-Z*][^ ]* /)
  name = substr(rest, 1, RSTART - 1)
  rest = substr(rest, RSTART)
  shownVerdict[name] = rest
  sub(/^[ .]*/, "", shownVerdict[name])
  if (rest ~ /\*\*\*Skipped|Not Run \(Disabled\)/)
    verdict[name] = "skipped"
  else if (rest ~ /^[ .]*Passed/)
    verdict[name] = "passed"
  else
    verdict[name] = "failed"
  order[++entries] = name
  next
}

# Second file: each entry's output.
file == 2 && /^[0-9]+\/[0-9]+ Testing: / {
  current = $0
  sub(/^[0-9]+\/[0-9]+ Testing: /, "", current)
  inOutput = 0
  shown[current] = 0
  next
}
file == 2 && current != "" {
  # The output sits between "Output:" plus a line of dashes and
  # "<end of output>".
  if ($0 == "Output:") { inOutput = 2; next }
  if (inOutput == 2 && $0 ~ /^-+$/) { inOutput = 1; next }
  if ($0 == "<end of output>") { inOutput = 0; next }
  if (!inOutput)
    next
  if (mode == "failures" && verdict[current] == "failed") {
    if (shown[current] < limit)
      text[current] = text[current] $0 "\n"
    else if (shown[current] == limit)
      text[current] = text[current] "[... the rest is in the full log]\n"
    shown[current]++
  }
  if (match($0, /^\[  PASSED  \] [0-9]+ tests?\./)) {
    split($0, w, " "); gtestPassed[current] += w[4]; hasCounts[current] = 1
  } else if (match($0, /^\[  FAILED  \] [0-9]+ tests?, listed below:/)) {
    split($0, w, " "); gtestFailed[current] += w[4]; hasCounts[current] = 1
  } else if (match($0, /^\[  SKIPPED \] [0-9]+ tests?, listed below:/)) {
    split($0, w, " "); gtestSkipped[current] += w[4]; hasCounts[current] = 1
  }
}

END {
  passed = failed = skipped = 0
  for (i = 1; i <= entries; i++) {
    name = order[i]
    if (hasCounts[name]) {
      p = gtestPassed[name]; f = gtestFailed[name]; s = gtestSkipped[name]
      if (verdict[name] == "failed" && f == 0)
        f = 1
    } else {
      p = f = s = 0
      if (verdict[name] == "passed") p = 1
      else if (verdict[name] == "skipped") s = 1
      else f = 1
    }
    passed += p; failed += f; skipped += s
    if (mode == "failures" && verdict[name] == "failed") {
      printf "---- %s: %s ----\n", name, shownVerdict[name]
      printf "%s", (name in text) ? text[name] : "(no output recorded)\n"
    }
  }
  if (mode == "counts")
    printf "%d %d %d %d\n", passed, failed, skipped, entries
}
