# Checks that every code block of a Markdown file that follows a line
#   <!-- snippet: <path below the source root> -->
# appears, line for line and in one piece, in that file, so the snippets of
# the guide are code that the examples compile. A block indented inside a
# list item is compared without the indentation of its fence.
#   awk -v root=<source root> -f check-snippets.awk docs/guide.md
function check(path, first, count,    lines, n, line, i, j, ok) {
  n = 0
  while ((getline line < (root "/" path)) > 0)
    lines[++n] = line
  close(root "/" path)
  if (n == 0) {
    printf "%s:%d: snippet source %s is missing or empty\n", FILENAME, first, path
    return 0
  }
  for (i = 1; i + count - 1 <= n; i++) {
    ok = 1
    for (j = 1; j <= count && ok; j++)
      if (lines[i + j - 1] != block[j])
        ok = 0
    if (ok)
      return 1
  }
  printf "%s:%d: this snippet is not in %s:\n", FILENAME, first, path
  for (j = 1; j <= count; j++)
    printf "  | %s\n", block[j]
  return 0
}
/^ *<!-- snippet: .* -->$/ {
  source = $0
  sub(/^ *<!-- snippet: /, "", source)
  sub(/ -->$/, "", source)
  next
}
/^ *```/ {
  if (!inBlock) {
    inBlock = 1; count = 0; first = FNR + 1
    match($0, /^ */)
    indent = RLENGTH
  } else {
    inBlock = 0
    if (source != "") {
      snippets++
      if (!check(source, first, count))
        failed++
    }
    source = ""
  }
  next
}
inBlock {
  line = $0
  if (substr(line, 1, indent) ~ /^ *$/)
    line = substr(line, indent + 1)
  block[++count] = line
}
END {
  if (snippets == 0) {
    print FILENAME ": no snippets found"
    exit 1
  }
  if (failed) {
    printf "%d of %d snippets are not in their source files\n", failed, snippets
    exit 1
  }
  printf "all %d snippets are in their source files\n", snippets
}
