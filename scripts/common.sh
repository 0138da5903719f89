# shellcheck shell=bash
# What the project's scripts share, each worked out here and nowhere else.
# Sourced, not run: . "$source_dir/scripts/common.sh"

# How many compilers or tests to run side by side.
job_count() {
    nproc 2>/dev/null || echo 2
}

# source_files [PATTERN...]: the sources below this directory that match
# (all of them without a pattern), as a fresh clone would have them: the
# tracked files and the new ones git does not ignore. Outside a git checkout
# (or one git will not read), every file but the build trees.
source_files() {
    [ $# -gt 0 ] || set -- '*'
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard -- "$@"
        return
    fi
    local file pattern
    find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||' | sort |
        while read -r file; do
            for pattern in "$@"; do
                # shellcheck disable=SC2053
                if [[ $file == $pattern ]]; then
                    echo "$file"
                    break
                fi
            done
        done
}

# install_packages PACKAGE...: installs the Debian packages named, without
# those they merely recommend, where this is root on a system with apt-get
# (adding the i386 architecture to dpkg's first, for a PACKAGE:i386).
# Elsewhere it names them and the command that installs them, and returns 1;
# a failed apt-get ends the script.
install_packages() {
    [ $# -gt 0 ] || return 0
    local i386=""
    if printf '%s\n' "$@" | grep -q ':i386$'; then
        i386=yes
    fi
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        local install="apt-get update && apt-get install --no-install-recommends $*"
        [ -z "$i386" ] || install="dpkg --add-architecture i386 && $install"
        echo "not installed, and this script cannot install it here: $*" >&2
        echo "to install them, as root on Debian: $install" >&2
        return 1
    fi
    echo "installing, with apt-get install --no-install-recommends: $*"
    [ -z "$i386" ] || dpkg --add-architecture i386 || exit
    # apt's own lines show what it fetches and sets up, minutes of it.
    DEBIAN_FRONTEND=noninteractive apt-get update || exit
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" || exit
}

# runs_32_bit_programs: whether Wine starts here (or there is none to
# start). Its 32-bit loader is a 32-bit Linux program, which the kernels of
# some virtual machines refuse ("Exec format error").
runs_32_bit_programs() {
    ! command -v wine >/dev/null 2>&1 || wine --version >/dev/null 2>&1
}

# emulate_32_bit_programs: has the kernel hand 32-bit x86 programs to
# qemu's user-mode emulator (binfmt_misc), as root on a system with apt-get.
# The emulator must keep MAP_FIXED_NOREPLACE (qemu 8 and later): with an
# older one, Wine reserves its address space 64 KiB at a time, and every
# start takes a minute and a half. Where the release's own is older, it
# comes from the release's backports, on the mirror the system already uses.
# Returns 1 where no emulator is to be had or the kernel takes none.
emulate_32_bit_programs() {
    local release mirror candidate qemu binfmt=/proc/sys/fs/binfmt_misc
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    export DEBIAN_FRONTEND=noninteractive
    candidate=$(apt-cache policy qemu-user-static 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -z "$candidate" ] || [ "$candidate" = "(none)" ] ||
        dpkg --compare-versions "$candidate" lt 1:8; then
        mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
            awk -v release="$release" '$2 == release { print $1; exit }')
        if [ -z "$release" ] || [ -z "$mirror" ]; then
            echo "no qemu 8 or later to be had here, and no release's mirror to look in" >&2
            return 1
        fi
        echo "adding $release-backports, for qemu-user-static"
        echo "deb $mirror $release-backports main" >/etc/apt/sources.list.d/minicase-backports.list
        apt-get update || return 1
        apt-get install -y --no-install-recommends -t "$release-backports" qemu-user-static ||
            return 1
    elif ! command -v qemu-i386-static >/dev/null 2>&1; then
        apt-get install -y --no-install-recommends qemu-user-static || return 1
    fi
    qemu=$(command -v qemu-i386-static) || return 1
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
    # One left by an earlier run may name an emulator since replaced.
    [ ! -e "$binfmt/minicase-i386" ] || echo -1 >"$binfmt/minicase-i386" || return 1
    # A 32-bit x86 executable or shared object, by its ELF header; F opens
    # the emulator now, so that it serves inside any root or namespace.
    local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo "the kernel hands 32-bit x86 programs to $qemu"
    echo ":minicase-i386:M::$magic:$mask:$qemu:F" >"$binfmt/register" || return 1
    runs_32_bit_programs
}

# tracked_files [PATTERN...]: the same, but in a git checkout only the files
# git tracks (committed, or added since): what the kept habits judge, never
# a scratch file of somebody's that no commit will hold.
tracked_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        [ $# -gt 0 ] || set -- '*'
        git ls-files --cached -- "$@"
        return
    fi
    source_files "$@"
}

# yaml_python: a Python that has PyYAML: the one first on the PATH, or the
# system's, where a Python of its own comes first without it.
yaml_python() {
    local python
    for python in python3 /usr/bin/python3; do
        if "$python" -c 'import yaml' 2>/dev/null; then
            echo "$python"
            return
        fi
    done
    echo "no Python here has PyYAML (Debian: python3-yaml)" >&2
    return 1
}

# release_epoch SOURCE-DIRECTORY: the time, in seconds since 1970, that
# every file of a release carries: SOURCE_DATE_EPOCH where it is set, else
# the time of the source tree's last commit. A tree that is no checkout of
# its own (an unpacked tarball, even one inside another checkout) has no
# time that two builds would agree on, so it is refused.
release_epoch() {
    if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
        echo "$SOURCE_DATE_EPOCH"
        return
    fi
    local top
    top=$(git -C "$1" rev-parse --show-toplevel 2>/dev/null) &&
        [ "$(cd "$top" && pwd -P)" = "$(cd "$1" && pwd -P)" ] &&
        git -C "$1" log -1 --format=%ct 2>/dev/null && return
    echo "$1 is not a git checkout with a commit (or git will not read it):" \
        "set SOURCE_DATE_EPOCH to the release's time" >&2
    return 1
}

# use_release_environment SOURCE-DIRECTORY: whoever builds, wherever and
# whenever, the release's files come out the same: one time stamp, exported
# so that every tool below sees it, the same time zone and language, and
# files readable by all as a package installs them.
use_release_environment() {
    SOURCE_DATE_EPOCH=$(release_epoch "$1") || exit 2
    export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
    unset LANGUAGE
    umask 022
}

# The file of the project's shared facts, found from this file, wherever the
# script that sources it runs.
facts_file=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/project.conf

# project_fact NAME: the value project.conf gives NAME, the one place where
# the version and the addresses are written.
project_fact() {
    local value
    value=$(sed -n "s/^$1=//p" "$facts_file")
    if [ -z "$value" ]; then
        echo "$facts_file gives no $1" >&2
        return 1
    fi
    echo "$value"
}

# release_address: where the releases are published (project.conf says
# how). MINICASE_RELEASE_ADDRESS gives another for one release build.
release_address() {
    echo "${MINICASE_RELEASE_ADDRESS:-$(project_fact release_address)}"
}

# scoop_bucket_address: the git repository of the project's own Scoop
# bucket. MINICASE_SCOOP_BUCKET gives another for one release build.
scoop_bucket_address() {
    echo "${MINICASE_SCOOP_BUCKET:-$(project_fact scoop_bucket_address)}"
}

# project_address: the project's own page, the store manifests' home.
# MINICASE_PROJECT_ADDRESS gives another for one release build.
project_address() {
    echo "${MINICASE_PROJECT_ADDRESS:-$(project_fact project_address)}"
}

# strip_as_debian PROGRAM: no symbols, no compiler's comment, no notes, as
# Debian's packaging strips a program.
strip_as_debian() {
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$1"
}
