# What a run inside a root file system may not leave behind: sourced by
# scripts/fresh-root-check, and by the test that plants what it must find.
#
# run_leaving_nothing_behind ROOT HOME LOG COMMAND...
#   Runs COMMAND, its output to the file LOG, and returns its status; but
#   when the run changed anything in HOME, in /tmp or in /var/tmp, or left
#   the clone of the sources (HOME/minicase) with a file git does not track
#   or a changed one, it names each change and ends the calling script with
#   status 1. HOME and the temporary directories are paths inside ROOT; the
#   clone's build/ is the one place a run may write.

left_behind_fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# files_in_reach ROOT HOME: a line for every file a run could leave behind,
# in no particular order.
files_in_reach() {
    local root=$1 home=$2 place changes
    # The clone is judged by git, which knows what belongs there; without
    # its optional locks it writes nothing there (a refreshed index would
    # be root's in the user's clone).
    for place in "$home" /tmp /var/tmp; do
        find "$root$place" -path "$root$home/minicase" -prune -o -printf "$place/%P\n" ||
            return 1
    done
    changes=$(git --no-optional-locks -c safe.directory='*' -C "$root$home/minicase" \
        status --porcelain --ignored) || return 1
    [ -z "$changes" ] ||
        printf '%s\n' "$changes" | grep -v '^!! build/$' | sed 's|^|in the clone: |' || true
}

# sorted_files_in_reach ROOT HOME: the same, sorted, or the caller failed.
sorted_files_in_reach() {
    local listing
    listing=$(files_in_reach "$1" "$2") ||
        left_behind_fail "could not list what is in $2, the temporary directories and the clone"
    printf '%s\n' "$listing" | LC_ALL=C sort
}

run_leaving_nothing_behind() {
    local root=$1 home=$2 log=$3 before after status=0
    shift 3
    before=$(sorted_files_in_reach "$root" "$home") || exit 1
    "$@" >"$log" 2>&1 || status=$?
    after=$(sorted_files_in_reach "$root" "$home") || exit 1
    if [ "$before" != "$after" ]; then
        # diff's "<" lines are files the run took away, ">" ones it left.
        diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
        left_behind_fail "the run changed $home, a temporary directory or the clone (above)"
    fi
    return "$status"
}
