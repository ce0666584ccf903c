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

# expect_started_through_path BIN: BIN/quenda is the relative link to
# ../lib/quenda/quenda, and quenda started by its bare name through
# PATH=BIN:/usr/bin:/bin from another folder loads the engine from the
# installed tree beside BIN (its report is left in $work/out).
expect_started_through_path() {
    lib="$(dirname "$1")/lib/quenda"
    link=$(readlink "$1/quenda" || true)
    [ "$link" = ../lib/quenda/quenda ] || fail "$1/quenda is '$link', not a link to ../lib/quenda/quenda"
    expect_status 0 env PATH="$1:/usr/bin:/bin" quenda http://example.org/
    expect_line "  engine folder      $lib"
    expect_line "  application folder $lib/browser"
}

# expect_shell_through_path BIN: the shell started the same way gives the
# SHA-1 digest of "abc".
expect_shell_through_path() {
    expect_status 0 env PATH="$1:/usr/bin:/bin" quenda -plxshell "sha1 abc"
    expect_line "a9993e364706816aba3e25717850c26c9cd0d89d"
}
