#!/bin/bash
# Symbolizes a crash report (see README.md, "Crash reports"): prints the
# report with each frame of its stacks ([stack], and [memory error] when
# guarded sampling caught the error) given its function, source file and
# line, and the functions inlined there, wherever the frame's module has
# debug information. It is found by the module's build-id (listed in the
# report's [modules] section) as .build-id/XX/REST.debug in
#
#   each folder given with -d DIR, in order;
#   the build tree's debug files, build/debug/*/ (unless --no-build-tree);
#   /usr/lib/debug (Debian's debug packages, quenda-dbgsym among them);
#
# and, failing those, in the module's own file when it is still at the
# report's path with the same build-id and debug sections. Frames whose
# module has none are printed as they are, demangled. Uses addr2line
# (binutils).
#
# When the core file is beside the report (same name, ".core") and unless
# --no-core, a last section "[threads from the core]" follows: every thread
# of the core unwound with call-frame information by eu-stack (elfutils),
# demangled, with inlined functions, source files and lines from the same
# debug folders. It is complete where the report's own walk is not: frames
# of code built without frame pointers (the C library's) included.
#
#   scripts/symbolize-crash.sh [-d DIR]... [--no-build-tree] [--no-core] REPORT
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dirs=()
build_tree=1
use_core=1
while [ $# -gt 1 ]; do
    case "$1" in
        -d) dirs+=("$(cd "$2" && pwd)"); shift 2 ;;
        --no-build-tree) build_tree=0; shift ;;
        --no-core) use_core=0; shift ;;
        *) break ;;
    esac
done
if [ $# -ne 1 ] || [ ! -r "$1" ]; then
    echo "usage: $0 [-d DIR]... [--no-build-tree] [--no-core] REPORT" >&2
    exit 2
fi
report=$1
if [ "$build_tree" = 1 ]; then
    for d in "$here/${BUILD_DIR:-build}"/debug/*/; do
        [ -d "$d" ] && dirs+=("${d%/}")
    done
fi
dirs+=(/usr/lib/debug)

# The modules: file name -> build-id and path.
declare -A build_ids paths
while read -r start size id path; do
    name=${path##*/}
    [ -n "${build_ids[$name]+set}" ] && continue
    build_ids[$name]=$id
    paths[$name]=$path
done < <(sed -n '/^\[modules\]$/,/^$/{/^0x/p}' "$report")

# The file holding the debug information of the module named $1, if any.
declare -A debug_files
debug_file() {
    local name=$1 id=${build_ids[$1]:--} path=${paths[$1]:-}
    if [ -n "${debug_files[$name]+set}" ]; then
        echo "${debug_files[$name]}"
        return
    fi
    local found=""
    if [ "$id" != - ]; then
        for d in "${dirs[@]}"; do
            if [ -f "$d/.build-id/${id:0:2}/${id:2}.debug" ]; then
                found="$d/.build-id/${id:0:2}/${id:2}.debug"
                break
            fi
        done
        if [ -z "$found" ] && [ -f "$path" ] &&
                readelf -n "$path" 2>/dev/null | grep -q "Build ID: $id\$" &&
                readelf -S "$path" 2>/dev/null | grep -q '\.debug_info'; then
            found=$path
        fi
    fi
    debug_files[$name]=$found
    echo "$found"
}

section=""
while IFS= read -r line; do
    case "$line" in
        "["*"]") section=$line ;;
    esac
    # "#N 0xPC module+0xOFFSET symbol", in the crashing thread's stack,
    # another thread's, or the guarded sampler's description.
    if { [ "$section" = "[stack]" ] || [ "$section" = "[memory error]" ] || [[ "$section" == "[thread "* ]]; } && [[ "$line" =~ ^#([0-9]+)\ (0x[0-9a-f]+)\ ([^ ]+)\+(0x[0-9a-f]+)\ (.*)$ ]]; then
        number=${BASH_REMATCH[1]} pc=${BASH_REMATCH[2]} module=${BASH_REMATCH[3]}
        offset=${BASH_REMATCH[4]}
        file=$(debug_file "$module")
        if [ -n "$file" ]; then
            # A return address is looked up one byte back, in its call.
            address=$(printf '0x%x' $((offset - (number > 0 ? 1 : 0))))
            where=$(addr2line -f -C -i -p -e "$file" "$address" 2>/dev/null || true)
            case "$where" in
                "" | "??"*) ;;
                *)
                    echo "#$number $pc $module+$offset ${where%%$'\n'*}"
                    if [[ "$where" == *$'\n'* ]]; then
                        echo "${where#*$'\n'}" | sed 's/^ */    /'
                    fi
                    continue
                    ;;
            esac
        fi
    fi
    # A frame left as it is: its exported name demangled.
    if [[ "$line" =~ ^(#[0-9]+\ 0x[0-9a-f]+\ [^ ]+\ )(_Z[^+ ]*)(.*)$ ]]; then
        line="${BASH_REMATCH[1]}$(echo "${BASH_REMATCH[2]}" | c++filt)${BASH_REMATCH[3]}"
    fi
    echo "$line"
done < "$report"

core=${report%.txt}.core
if [ "$use_core" = 1 ] && [ -f "$core" ] && command -v eu-stack >/dev/null; then
    program=$(sed -n 's/^program: //p' "$report" | head -n 1)
    executable=()
    [ -f "$program" ] && executable=(--executable "$program")
    path=$(IFS=:; echo "${dirs[*]}")
    echo
    echo "[threads from the core]"
    eu-stack -s -i -m --core "$core" "${executable[@]}" --debuginfo-path="$path" 2>&1 || true
fi
