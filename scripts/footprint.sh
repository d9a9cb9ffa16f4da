#!/usr/bin/env bash
# footprint.sh [--check-data] [DIR]: builds the stack at -Os in both configurations (the
# library as shipped, the library with its debug messages compiled out, the
# library with TCP and the three APIs only, with and without messages, and
# the self-check configuration's stack) under DIR (default build/footprint)
# and prints .text, .data and .bss per module, with the totals and the goal
# for the library: at most 100 KB of .text with TCP and the three APIs, at
# most 8 KB of .data. The TCP-and-three-APIs build switches the other
# optional modules off through the module seam (ORYN_EXTRA_DEFINES): the
# DHCP client, conflict detection, the resolver, the name calls, layered TCP,
# MQTT, UDP-Lite, IPv4 fragmentation, IGMP and raw IP. .text counts every
# .text* section of a module's object, .data its .data* sections (relocated
# read-only data included), .bss its .bss* sections; the library line is the
# linked shared object's.
# Each table also gives the stack's sources (src/) and the port layer
# (contrib/: configuration reader, drivers, threads, console) apart.
# With --check-data it fails when the library's .data passes its goal
# (the test command runs it so; .text is reported against its goal).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check_data=0
if [[ ${1:-} == --check-data ]]; then
    check_data=1
    shift
fi
out=${1:-$root/build/footprint}
jobs=${ORYN_JOBS:+-j "$ORYN_JOBS"}

# Sums the .text*, .data* and .bss* sections of each object (size -A).
sections() {
    size -A "$@" | awk '
        /^[^ ]+ *:$/ || /:$/ { next }
        $1 ~ /^\.text/ { t += $2 }
        $1 ~ /^\.data/ { d += $2 }
        $1 ~ /^\.bss/ || $1 ~ /^\.tbss/ { b += $2 }
        END { printf "%d %d %d\n", t, d, b }'
}

kb() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1024 }'; }

# Prints the modules of one object folder, largest .text first, and the total.
report_objects() {
    local title=$1 dir=$2 obj name t d b
    echo "== $title: per module (bytes)"
    printf '%-28s %8s %8s %8s\n' module .text .data .bss
    while IFS= read -r obj; do
        name=${obj#"$dir"/}
        name=${name%.cpp.o}
        read -r t d b < <(sections "$obj")
        printf '%-28s %8d %8d %8d\n' "$name" "$t" "$d" "$b"
    done < <(find "$dir" -name '*.cpp.o' | sort) | sort -k2,2nr
    local part
    for part in src contrib; do
        [[ -d $dir/$part ]] || continue
        read -r t d b < <(sections $(find "$dir/$part" -name '*.cpp.o'))
        printf '%-28s %8d %8d %8d   (%s / %s / %s KB)\n' "all of $part/" "$t" "$d" "$b" \
            "$(kb "$t")" "$(kb "$d")" "$(kb "$b")"
    done
    read -r t d b < <(sections $(find "$dir" -name '*.cpp.o'))
    printf '%-28s %8d %8d %8d   (%s / %s / %s KB)\n' "all objects" "$t" "$d" "$b" \
        "$(kb "$t")" "$(kb "$d")" "$(kb "$b")"
}

# The linked library against the goal.
report_library() {
    local title=$1 so=$2 t d b verdict
    read -r t d b < <(sections "$so")
    verdict="meets the goal"
    ((t <= 100 * 1024 && d <= 8 * 1024)) || verdict="misses the goal"
    printf '== %s: %s .text %s KB, .data %s KB, .bss %s KB (goal: .text <= 100 KB, .data <= 8 KB): %s\n' \
        "$title" "$(basename "$so")" "$(kb "$t")" "$(kb "$d")" "$(kb "$b")" "$verdict"
}

build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DORYN_APPS=OFF \
        -DORYN_BENCHMARKS=OFF "$@" >/dev/null
}

lib_objs=CMakeFiles/oryn_lib_objs.dir
tcp_apis="ORYN_DHCP=0;ORYN_ACD=0;ORYN_DNS=0;ORYN_NETDB=0;ORYN_ALTCP=0;ORYN_MQTT=0;ORYN_UDPLITE=0"
tcp_apis+=";ORYN_IP4_FRAG=0;ORYN_IGMP=0;ORYN_RAW=0"
build "$out/library" -DORYN_TESTS=OFF
ninja -C "$out/library" $jobs oryn-x64 >/dev/null
build "$out/library-quiet" -DORYN_TESTS=OFF -DORYN_STRIP_DEBUG_MESSAGES=ON
ninja -C "$out/library-quiet" $jobs oryn-x64 >/dev/null
build "$out/tcp-apis" -DORYN_TESTS=OFF "-DORYN_EXTRA_DEFINES=$tcp_apis"
ninja -C "$out/tcp-apis" $jobs oryn-x64 >/dev/null
build "$out/tcp-apis-quiet" -DORYN_TESTS=OFF -DORYN_STRIP_DEBUG_MESSAGES=ON \
    "-DORYN_EXTRA_DEFINES=$tcp_apis"
ninja -C "$out/tcp-apis-quiet" $jobs oryn-x64 >/dev/null
build "$out/selfcheck" -DORYN_TESTS=ON
ninja -C "$out/selfcheck" $jobs oryn_selfcheck_stack >/dev/null

report_objects "library configuration" "$out/library/$lib_objs"
report_objects "library configuration, debug messages compiled out" "$out/library-quiet/$lib_objs"
report_objects "TCP and the three APIs, debug messages compiled out" "$out/tcp-apis-quiet/$lib_objs"
report_objects "self-check configuration (its stack)" \
    "$out/selfcheck/CMakeFiles/oryn_selfcheck_stack.dir"
so=$(find "$out/library" -maxdepth 1 -name 'liboryn-x64.so*' -type f | head -n 1)
so_quiet=$(find "$out/library-quiet" -maxdepth 1 -name 'liboryn-x64.so*' -type f | head -n 1)
report_library "library" "$so"
report_library "library, debug messages compiled out" "$so_quiet"
for variant in tcp-apis tcp-apis-quiet; do
    title="TCP and the three APIs"
    [[ $variant == *-quiet ]] && title+=", debug messages compiled out"
    report_library "$title" "$(find "$out/$variant" -maxdepth 1 -name 'liboryn-x64.so*' -type f | head -n 1)"
done
if ((check_data)); then
    read -r _ data _ < <(sections "$so")
    ((data <= 8 * 1024)) || { echo "FAIL: the library's .data is $data bytes, above 8 KB"; exit 1; }
    echo "ok: the library's .data ($data bytes) within 8 KB"
fi
