# shellcheck shell=bash
# What the scripts share, sourced by each of them: the tree's facts (the
# soname, the exported names, the shared folder beside the tree, the
# offline yyjson source), the files a build made, a build's own settings,
# and the facts that readelf gives about an ELF file. No script reads
# these any other way.
#   source "$(dirname "$0")/lib.sh"      (tests/parent: ../../scripts/lib.sh)

qelm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ---- The tree -----------------------------------------------------------

# The library's soname and file name, from its one definition in
# CMakeLists.txt.
qelm_soname() {
  local soname
  soname=$(sed -n 's/^set(QELM_SONAME "\([^"]*\)".*/\1/p' "$qelm_root/CMakeLists.txt")
  if [ -z "$soname" ]; then
    echo "lib.sh: no QELM_SONAME in $qelm_root/CMakeLists.txt" >&2
    return 1
  fi
  echo "$soname"
}

# The names that the export map binds to its version node, one a line,
# sorted: the one list of the library's functions.
qelm_exported_names() {
  sed 's#/\*.*\*/##' "$qelm_root/src/qelm.map" |
    awk '/global:/ { on = 1; next } /local:|}/ { on = 0 } on { gsub(/[ \t;]/, ""); if ($0 != "") print }' | sort
}

# The version node of the export map ("QELM_1.0").
qelm_version_node() {
  sed -n 's/^\([A-Z][A-Z0-9_.]*\) *{.*/\1/p' "$qelm_root/src/qelm.map" | head -n 1
}

# The Android ABI table: one configure preset android-ABI per ABI, in the
# presets' order, each a line "ABI|API|TRIPLE|ELF|MASK|FLAGS|MEANING":
# ANDROID_ABI, the lowest API level it is built for (its ANDROID_PLATFORM,
# from the preset or one it inherits), and from the preset's vendor.qelm
# the sysroot triple of its stub libraries, "CLASS MACHINE" as readelf
# names them (e.g. "ELF64 AArch64"), and the ELF header flags the ABI
# requires: (e_flags & MASK) == FLAGS, MEANING saying what that is ("" when
# MASK is 0). Every script takes the ABIs' facts from here.
qelm_android_abi_table() {
  command -v jq >/dev/null || { echo "lib.sh: the Android ABI table needs jq (scripts/install-deps installs it)" >&2; return 1; }
  # shellcheck disable=SC2016 # a jq program
  jq -r '
    .configurePresets as $all
    | def find($n): first($all[] | select(.name == $n));
      def var($p; $k): ($p.cacheVariables[$k] // ([($p.inherits // []) | if type == "string" then [.] else . end | .[] | var(find(.); $k)] | first));
      $all[] | select((.name | startswith("android-")) and (.hidden | not))
    | . as $p | (.vendor.qelm // {}) as $q
    | [var($p; "ANDROID_ABI"), (var($p; "ANDROID_PLATFORM") // "" | sub("^android-"; "")),
       $q.triple, "\($q.elfClass) \($q.elfMachine)", $q.elfFlagsMask, $q.elfFlags, ($q.elfFlagsMeaning // "")]
    | if (.[0] != ($p.name | sub("^android-"; ""))) or (.[1] | test("^[0-9]+$") | not) or any(.[2:6][]; . == null or . == "null" or . == "")
      then error("preset \($p.name): ANDROID_ABI must be the name'"'"'s ABI, ANDROID_PLATFORM android-N, and vendor.qelm hold triple, elfClass, elfMachine, elfFlagsMask and elfFlags")
      else join("|") end' "$qelm_root/CMakePresets.json"
}

# The Android ABIs the tree builds, one a line, in the presets' order.
qelm_android_abis() {
  local table
  table=$(qelm_android_abi_table) || return 1
  cut -d'|' -f1 <<<"$table"
}

# One fact of ABI from the table: api, triple, elf, mask, flags or meaning
# ("" for an ABI the table does not hold).
qelm_android_abi_fact() {
  local field
  case $2 in api) field=2 ;; triple) field=3 ;; elf) field=4 ;; mask) field=5 ;; flags) field=6 ;; meaning) field=7 ;;
    *) echo "lib.sh: no ABI fact '$2'" >&2; return 1 ;; esac
  qelm_android_abi_table | awk -F'|' -v abi="$1" -v f="$field" '$1 == abi { print $f }'
}

# The shared third-party folder beside the tree: QELM_SHARED_DIR, else
# ../shared.
qelm_shared_dir() {
  echo "${QELM_SHARED_DIR:-$qelm_root/../shared}"
}

# Sets qelm_yyjson_args to what CMake needs to build the pinned yyjson
# from the shared folder without network, after scripts/offline-yyjson has
# checked and extracted it. Returns 3, with a line that names WHO, when the
# archive is not there (qelm_yyjson_args is then empty: FetchContent
# downloads it); any other failure ends the calling script.
# shellcheck disable=SC2034 # qelm_yyjson_args is the caller's
qelm_offline_yyjson() {
  local who=$1 src status=0
  qelm_yyjson_args=()
  src=$(bash "$qelm_root/scripts/offline-yyjson") || status=$?
  case $status in
    0) qelm_yyjson_args=(-DFETCHCONTENT_SOURCE_DIR_YYJSON="$src") ;;
    3) echo "$who: no offline yyjson source in $(qelm_shared_dir)/third_party (set QELM_SHARED_DIR to the shared folder)"
       return 3 ;;
    *) exit "$status" ;;
  esac
}

# ---- A build --------------------------------------------------------------

# Configures a build: cmake ARGS..., its output in LOG, shown when it fails.
# A variable given on the command line that the project never reads is
# refused too ("Manually-specified variables were not used"): every
# configure is given only what it uses.
qelm_configure() {
  local log=$1
  shift
  if ! cmake "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "configure failed: cmake $*" >&2
    return 1
  fi
  if grep -q 'Manually-specified variables were not used' "$log"; then
    grep -A8 'Manually-specified variables were not used' "$log" >&2
    echo "configure: cmake $* was given variables the project does not use (above)" >&2
    return 1
  fi
}

# Every ELF file and static archive under DIR, outside CMake's scratch
# folders (its compiler checks), as paths relative to DIR, one a line.
qelm_built_files() {
  local dir=$1 f
  find "$dir" -name CMakeFiles -prune -o -type f -print | sort | while IFS= read -r f; do
    case $(head -c 7 "$f" | tr '\0' .) in
      $'\x7fELF'* | '!<arch>') echo "${f#"$dir"/}" ;;
    esac
  done
}

# A cache entry of the build in BUILD_DIR ("" when it has none).
qelm_cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -n 1
}

# The C compiler of the build in BUILD_DIR (a toolchain file's compiler is
# not in the cache, but in what CMake recorded about it).
qelm_c_compiler() {
  local cc
  cc=$(qelm_cache_value "$1" CMAKE_C_COMPILER)
  if [ -z "$cc" ]; then
    cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCCompiler.cmake 2>/dev/null | head -n 1)
  fi
  echo "${cc:-cc}"
}

# Runs a program that the build in BUILD_DIR made: through the build's
# CMAKE_CROSSCOMPILING_EMULATOR (a CMake list) where it has one.
qelm_run_built() {
  local build=$1 emulator
  shift
  emulator=$(qelm_cache_value "$build" CMAKE_CROSSCOMPILING_EMULATOR)
  if [ -n "$emulator" ]; then
    local words
    IFS=';' read -r -a words <<<"$emulator"
    "${words[@]}" "$@"
  else
    "$@"
  fi
}

# ---- ELF facts (readelf) ------------------------------------------------

# The readelf to use: $READELF, else the NDK's llvm-readelf
# ($ANDROID_NDK_HOME), else llvm-readelf or readelf from PATH. Sets
# qelm_readelf.
qelm_find_readelf() {
  local ndk_readelf=${ANDROID_NDK_HOME:-/nonexistent}/toolchains/llvm/prebuilt/linux-x86_64/bin/llvm-readelf
  if [ -n "${READELF:-}" ]; then
    qelm_readelf=$READELF
  elif [ -x "$ndk_readelf" ]; then
    qelm_readelf=$ndk_readelf
  else
    qelm_readelf=$(command -v llvm-readelf || command -v readelf) || {
      echo "lib.sh: no readelf (install binutils, or set READELF)" >&2
      return 1
    }
  fi
}

elf_readelf() { "${qelm_readelf:?call qelm_find_readelf first}" -W "$@"; }

# The dynamic symbols as "NDX TYPE BIND VIS NAME[@[@]VERSION]", one a line.
elf_dynsyms() {
  elf_readelf --dyn-syms "$1" | awk '$1 ~ /^[0-9]+:$/ && NF >= 8 { print $7, $4, $5, $6, $8 }'
}

# Every symbol name of every symbol table (the full one too, where the
# file still has it), without version, one a line.
elf_symbol_names() {
  elf_readelf -s "$1" | awk '$1 ~ /^[0-9]+:$/ && NF >= 8 { sub(/@.*/, "", $8); print $8 }' | sort -u
}

# The NEEDED entries, one a line, in their order.
elf_needed() {
  elf_readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'
}

# The SONAME ("" when there is none).
elf_soname() {
  elf_readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p'
}

# The dynamic flags, "FLAGS BIND_NOW" and "FLAGS_1 NOW PIE" style, one
# tag a line; TEXTREL as a line of its own when the tag is present.
elf_dynamic_flags() {
  elf_readelf -d "$1" | awk '
    $2 == "(FLAGS)" || $2 == "(FLAGS_1)" { t = substr($2, 2, length($2) - 2); $1 = $2 = ""; sub(/^ *(Flags: *)?/, ""); print t, $0 }
    $2 == "(TEXTREL)" { print "TEXTREL" }'
}

# The program headers as "TYPE VADDR MEMSZ FLAGS ALIGN" (FLAGS without
# spaces, e.g. RE).
elf_segments() {
  elf_readelf -l "$1" | awk '$2 ~ /^0x/ && $3 ~ /^0x/ && NF >= 8 {
    f = ""; for (i = 7; i < NF; i++) f = f $i; print $1, $3, $6, f, $NF }'
}

# "CLASS MACHINE" of the ELF header: ELF32 or ELF64, and readelf's
# machine text (e.g. "ELF64 AArch64").
elf_machine() {
  elf_readelf -h "$1" | awk -F': *' '
    $1 ~ /^ *Class$/ { c = $2 } $1 ~ /^ *Machine$/ { m = $2 } END { print c, m }'
}

# The ELF header's flags as readelf prints them (e.g. "0x5000200,
# Version5 EABI, soft-float ABI").
elf_header_flags() {
  elf_readelf -h "$1" | sed -n 's/^ *Flags: *//p'
}

# The version definitions as "FLAGS NAME", one a line, and "PARENT NAME"
# for each parent a definition names.
elf_version_definitions() {
  elf_readelf -V "$1" | awk '
    /^Version definition section/ { on = 1; next }
    /^Version (needs|symbols) section/ { on = 0 }
    on && /Rev:/ { f = $0; sub(/.*Flags: */, "", f); sub(/ .*/, "", f); n = $0; sub(/.*Name: */, "", n); print f, n }
    on && /Parent/ { n = $0; sub(/.*Name: */, "", n); print "PARENT", n }'
}

# The API level in the NDK's ident note (crtbegin_so.o): the descriptor's
# first word, after namesz, descsz, type and "Android\0" ("" without one).
elf_android_api() {
  elf_readelf -x .note.android.ident "$1" 2>/dev/null | awk '
    $1 ~ /^0x/ { for (i = 2; i <= 5 && i <= NF; i++) if (length($i) == 8 && $i ~ /^[0-9a-f]+$/) w[n++] = $i }
    END {
      if (n < 6 || w[3] != "416e6472" || w[4] != "6f696400") exit
      x = w[5]; print substr(x, 7, 2) substr(x, 5, 2) substr(x, 3, 2) substr(x, 1, 2) }' |
    { read -r hex && echo $((16#$hex)); } || true
}

# The compiler named in the .comment section that mentions clang ("" when
# none does).
elf_clang_producer() {
  elf_readelf -p .comment "$1" 2>/dev/null | sed -n 's/^ *\[ *[0-9a-f]*\] *//p' | grep -i clang | head -n 1 || true
}
