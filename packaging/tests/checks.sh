# Checks shared by the install and package tests, sourced by them. The caller
# sets `name` (the prefix of its messages) and `work` (a temporary folder)
# and starts with failed=0; fail records a failure and goes on.
failed=0
mkdir -p "$work/elsewhere"

fail() { echo "$name: FAILED: $*"; failed=1; }

# expect_status EXPECTED COMMAND...: runs COMMAND from a folder of its own
# ($work/elsewhere), with its output in $work/out and $work/err.
expect_status() {
    expected=$1
    shift
    set +e
    (cd "$work/elsewhere" && "$@") >"$work/out" 2>"$work/err"
    status=$?
    set -e
    if [ "$status" != "$expected" ]; then
        fail "$* ended with status $status, expected $expected"
        sed 's/^/  stdout: /' "$work/out"
        sed 's/^/  stderr: /' "$work/err"
    fi
}

# expect_line LINE: the last command printed LINE, exactly, on its output.
expect_line() {
    grep -qxF -- "$1" "$work/out" || { fail "no line '$1' in:"; sed 's/^/  /' "$work/out"; }
}
