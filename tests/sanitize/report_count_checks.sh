# What the tests of the report counter share, sourced by them. `count_reports SOURCE_DIR FOLDER`
# runs `scripts/sanitize count` over the folder, prints what it printed and keeps it in $output,
# with its exit status in $status; `expect` and `expect_counts` check them and set $failed on a
# mismatch.
failed=0
count_reports() {
  status=0
  output=$(bash "$1/scripts/sanitize" count "$2") || status=$?
  printf '%s\n' "$output"
}
expect() {  # expect WHAT GOT WANTED
  if [ "$2" != "$3" ]; then echo "FAILED: $1: got '$2', expected '$3'" >&2; failed=1; fi
}
expect_counts() {  # expect_counts KEPT LEFT_OUT: the counts, and the exit status that goes with them
  expect "the counts" "$(head -n 1 <<<"$output")" "sanitize: reports: $1 kept, $2 left out"
  expect "the exit status" "$status" "$([ "$1" -gt 0 ] && echo 1 || echo 0)"
}
