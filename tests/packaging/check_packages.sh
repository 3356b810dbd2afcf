#!/usr/bin/env bash
# Checks the RPMs that scripts/package made from packaging/kelvane.spec, as an RPM
# host, its administrators and a distribution's packager would see them:
#   1. the six packages and the one source package are there, and rpmlint reports
#      nothing on packaging/kelvane.spec and the packages that rpmlint.toml does not
#      explain; the source package holds the tarball and that build recipe; no package is relocatable, and
#      kelvane requires the oldest libcurl the client works with;
#   2. each package's files with their modes, owners and flags (%license, %doc,
#      %config), its requirements and its scriptlets are the expected ones
#      (tests/packaging/expected/);
#   3. each debuginfo package holds the debug information of every ELF file of its
#      package, by build ID, and kelvane-debugsource the sources;
#   4. all packages install into a scratch root (rpm --root --dbpath -i --nodeps), and
#      so do kelvane and kelvane-devel alone into a second one; --relocate is refused;
#      the installed qelmin runs, loading its command module and the libraries;
#   5. every ELF file installed carries the hardening (check_elf_hardening.sh);
#   6. the version pins: the client library's symbols carry the nlohmann ABI tag that
#      the .pc files and the CMake package require, and a consumer that finds another
#      nlohmann_json or spdlog is refused by find_package and by pkg-config;
#   7. examples/consumer builds against the scratch roots through find_package and
#      pkg-config and runs (consumer_test.sh --installed);
#   8. the libraries' ABI matches the baseline (scripts/abi-baseline check, on the
#      build tree of rpmbuild).
#
#   check_packages.sh [BUILD_DIR]     default build/package
#   KELVANE_UPDATE_EXPECTED=1         write the lists of step 2 into expected/ instead
#                                     (after a deliberate change; review the diff)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=$(cd "${1:-$source_dir/build/package}" && pwd)
packages="$build_dir/packages"
expected="$here/expected"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-rpm-check.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "-- $*"; }

# ---- 1. The packages and rpmlint ----
step "packages in $packages"
spec="$source_dir/packaging/kelvane.spec"
version=$(sed -n 's/^Version: *//p' "$spec")
rpm_file() {  # rpm_file NAME: the binary package file of NAME
  printf '%s\n' "$packages/$1-$version"-*.x86_64.rpm
}
names=(kelvane kelvane-devel kelvane-standins kelvane-debuginfo kelvane-standins-debuginfo kelvane-debugsource)
for name in "${names[@]}"; do
  file=$(rpm_file "$name")
  [ -f "$file" ] || { fail "no package $name in $packages"; exit 1; }
done
found=$(find "$packages" -maxdepth 1 -name '*.rpm' ! -name '*.src.rpm' | wc -l)
[ "$found" -eq ${#names[@]} ] || fail "$found RPMs in $packages, expected ${#names[@]}"
release=$(rpm -qp --qf '%{RELEASE}' "$(rpm_file kelvane)")
source_rpm="$packages/kelvane-$version-$release.src.rpm"
[ "$(find "$packages" -maxdepth 1 -name '*.src.rpm' | wc -l)" -eq 1 ] && [ -f "$source_rpm" ] ||
  fail "not exactly one source package kelvane-$version-$release.src.rpm in $packages"

step "source package"
if [ "$(rpm -qpl "$source_rpm" | tr '\n' ' ')" != "kelvane-$version.tar.gz kelvane.spec " ]; then
  fail "the source package holds: $(rpm -qpl "$source_rpm" | tr '\n' ' '), expected the tarball and kelvane.spec"
fi
for file in "$packages"/*.rpm; do
  [ "$(rpm -qp --qf '[%{PREFIXES}]' "$file")" = "" ] || fail "$(basename "$file") is relocatable"
done
rpm -qpR "$(rpm_file kelvane)" | grep -qx 'libcurl(x86-64) >= 7.61.1' ||
  fail "kelvane does not require libcurl 7.61.1 or later"

step "rpmlint"
lint_status=0
rpmlint -c "$here/rpmlint.toml" "$spec" "$packages"/*.rpm >"$work/rpmlint.out" 2>&1 || lint_status=$?
if [ "$lint_status" -ne 0 ] || ! grep -q ' 0 errors, 0 warnings' "$work/rpmlint.out"; then
  fail "rpmlint reports what tests/packaging/rpmlint.toml does not explain:"
  grep -E ': [EW]: | checked;' "$work/rpmlint.out" | sed 's/^/    /' >&2
else
  grep ' checked;' "$work/rpmlint.out"
fi

# ---- 2. Files, requirements, scriptlets ----
# Build IDs change with every build: /usr/lib/.build-id/ab/cdef... becomes
# /usr/lib/.build-id/ID; the version and release become @VERSION@ and @RELEASE@.
placeholders() {
  sed -E -e 's|/\.build-id/[0-9a-f]{2}/[0-9a-f]{38}|/.build-id/ID|g' \
         -e 's|/\.build-id/[0-9a-f]{2}$|/.build-id/XX|' \
         -e "s|$version-$release|@VERSION@-@RELEASE@|g" -e "s|$version|@VERSION@|g"
}
normalise() { placeholders | sort -u; }
# Compare the requirements without the versions of the C and C++ runtimes' symbols,
# which follow the compiler, not the packaging.
runtime_symbol_versions='\((GLIBC|GLIBCXX|CXXABI|GCC|OPENSSL)_[0-9.]+\)\(64bit\)$'
compare() {  # compare WHAT NAME ACTUAL
  if [ "${KELVANE_UPDATE_EXPECTED:-}" = 1 ]; then
    cp "$3" "$expected/$2.$1"
    echo "   wrote tests/packaging/expected/$2.$1"
  elif ! diff -u "$expected/$2.$1" "$3" >"$work/$2.$1.diff"; then
    fail "$2: $1 differ from tests/packaging/expected/$2.$1:"
    sed 's/^/    /' "$work/$2.$1.diff" >&2
  fi
}
for name in kelvane kelvane-devel kelvane-standins; do
  step "$name: files, requirements, scriptlets"
  file=$(rpm_file "$name")
  # mode owner:group flags (d doc, l license, c config, n noreplace, a build ID link;
  # - none) path [link target]
  rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEFLAGS:fflags}- %{FILENAMES} %{FILELINKTOS}\n]' "$file" |
    sed -E 's/ $//; s/ ([a-z]+)- / \1 /' | normalise >"$work/$name.files"
  compare files "$name" "$work/$name.files"
  rpm -qpR "$file" | grep -Ev "$runtime_symbol_versions" | normalise >"$work/$name.requires"
  compare requires "$name" "$work/$name.requires"
  rpm -qp --scripts "$file" | placeholders >"$work/$name.scripts"
  compare scripts "$name" "$work/$name.scripts"
done

# ---- 3. Debuginfo: a .debug file for every build ID of the package; the sources ----
for name in kelvane kelvane-standins; do
  step "$name-debuginfo"
  debug_files=$(rpm -qpl "$(rpm_file "$name-debuginfo")")
  ids=$(rpm -qpl "$(rpm_file "$name")" | grep -E '^/usr/lib/\.build-id/../.{38}$' || true)
  [ -n "$ids" ] || fail "$name: no build ID links"
  for id in $ids; do
    debug="/usr/lib/debug/.build-id/${id#/usr/lib/.build-id/}.debug"
    grep -qxF "$debug" <<<"$debug_files" || fail "$name-debuginfo: no $debug for $id"
  done
done
step "kelvane-debugsource"
grep -qE "^/usr/src/debug/kelvane-$version-[^/]+/src/.+\.cpp$" <<<"$(rpm -qpl "$(rpm_file kelvane-debugsource)")" ||
  fail "kelvane-debugsource: no sources under /usr/src/debug/kelvane-$version-*"

# ---- 4. Scratch roots ----
# No shell in a scratch root: the scriptlets (ldconfig, compared above) are not run.
install_root() {  # install_root ROOT NAME...
  local root=$1
  shift
  local files=()
  for name in "$@"; do files+=("$(rpm_file "$name")"); done
  mkdir -p "$root"
  if ! rpm --root "$root" --dbpath "$root/var/lib/rpm" -i --nodeps --noscripts "${files[@]}" \
      >"$work/install.log" 2>&1; then
    fail "rpm -i into $root failed:"
    sed 's/^/    /' "$work/install.log" >&2
    exit 1
  fi
}
root_all="$work/root-all"
root_libs="$work/root-libs"
step "install all packages into a scratch root"
install_root "$root_all" "${names[@]}"
step "install kelvane and kelvane-devel into another"
install_root "$root_libs" kelvane kelvane-devel

# Not relocatable: rpm refuses to move the files elsewhere.
if rpm --root "$work/root-moved" --dbpath "$work/root-moved/var/lib/rpm" -i --nodeps --noscripts \
    --relocate /usr=/opt/kv "$(rpm_file kelvane)" >"$work/relocate.log" 2>&1; then
  fail "rpm --relocate /usr=/opt/kv accepted kelvane"
elif ! grep -q 'is not relocatable' "$work/relocate.log"; then
  fail "rpm --relocate failed for another reason:"
  sed 's/^/    /' "$work/relocate.log" >&2
fi

owner() { rpm --root "$root_all" --dbpath "$root_all/var/lib/rpm" -qf --qf '%{NAME}\n' "$1" | sort -u | tr '\n' ' '; }
for dir in /etc/kelvane /var/lib/kelvane; do
  [ -d "$root_all$dir" ] || fail "$dir not installed"
  case " $(owner "$dir")" in
    *" kelvane "*) ;;
    *) fail "$dir is not owned by kelvane (owners: $(owner "$dir"))" ;;
  esac
done
[ "$(stat -c '%a %U' "$root_all/etc/kelvane/extension.conf")" = "600 root" ] ||
  fail "/etc/kelvane/extension.conf is not 0600 root"
if grep -Eq '^[[:space:]]*kvn_container_user_password[[:space:]]*[=:][[:space:]]*[^[:space:]]' \
    "$root_all/etc/kelvane/extension.conf"; then
  fail "the sample settings set a gateway password"
fi

# The installed qelmin finds its command module, and the module the libraries, through
# their run paths: the constants are shown (on an empty sandbox root, with no settings).
mkdir -p "$work/qelmin-root"
if ! KELVANE_ROOT="$work/qelmin-root" KELVANE_EXTENSION_CONF=/nonexistent "$root_all/usr/bin/qelmin" platform show \
    >"$work/qelmin-show.out" 2>&1 || ! grep -q '"TESSIVAR_CONFIG_FILE"' "$work/qelmin-show.out"; then
  fail "the installed qelmin platform show failed:"
  sed 's/^/    /' "$work/qelmin-show.out" >&2
fi

# ---- 5. Hardening of every ELF file ----
step "hardening of the installed ELF files"
elf_files=()
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] && elf_files+=("$file")
done < <(find "$root_all" -path "$root_all/usr/lib/debug" -prune -o -type f -print0)
# The four libraries, qelmin's command module, qelmin and kelvane-gateway.
[ ${#elf_files[@]} -eq 7 ] || fail "${#elf_files[@]} ELF files installed, expected 7: ${elf_files[*]}"
"$here/check_elf_hardening.sh" "${elf_files[@]}" | sed "s|$root_all||" || fail "ELF hardening"

# ---- 6. Version pins ----
step "version pins"
usr="$root_all/usr"
json_version=$(sed -n 's/^Requires: nlohmann_json = \([0-9.]*\),.*/\1/p' "$usr/lib64/pkgconfig/kelvane-extn-client.pc")
json_tag="json_abi_v${json_version//./_}"
if [ -z "$json_version" ]; then
  fail "kelvane-extn-client.pc pins no nlohmann_json version"
elif ! grep -q "${#json_tag}${json_tag}" <<<"$(readelf --dyn-syms -W "$usr/lib64/libkelvane-extn-client.so.$version")"; then
  # Itanium mangling writes the namespace as <length><name>.
  fail "libkelvane-extn-client's symbols do not carry nlohmann::$json_tag, the ABI of the pinned $json_version"
fi
grep -q "find_package(nlohmann_json $json_version EXACT " "$usr/lib64/cmake/kelvane/kelvaneConfig.cmake" ||
  fail "kelvaneConfig.cmake does not require nlohmann_json $json_version exactly"

# Another version of nlohmann_json or spdlog, with the host's own hidden from CMake
# (CMAKE_IGNORE_PATH) and found first by pkg-config: both must refuse the libraries.
fake_package() {  # fake_package PREFIX NAME VERSION
  mkdir -p "$1/share/cmake/$2" "$1/share/pkgconfig"
  printf 'set(%s_FOUND TRUE)\n' "$2" >"$1/share/cmake/$2/$2Config.cmake"
  # Compatible with any request, exact when equal: only the pins can refuse it.
  cat >"$1/share/cmake/$2/$2ConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$3")
set(PACKAGE_VERSION_COMPATIBLE TRUE)
if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
if(PACKAGE_FIND_VERSION_RANGE AND NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION_MAX)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
endif()
EOF
  printf 'Name: %s\nDescription: another version\nVersion: %s\nCflags:\nLibs:\n' "$2" "$3" \
    >"$1/share/pkgconfig/$2.pc"
}
# CMake on an RPM host looks for packages in lib64, Debian's does not unless told.
echo 'set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS TRUE)' >"$work/rpm-host.cmake"
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(probe CXX)
find_package(kelvane CONFIG QUIET COMPONENTS extn_client)
message(STATUS "probe: found=${kelvane_FOUND}")
message(STATUS "probe: message=${kelvane_NOT_FOUND_MESSAGE}")
message(STATUS "probe: nlohmann_json_DIR=${nlohmann_json_DIR}")
message(STATUS "probe: spdlog_DIR=${spdlog_DIR}")
EOF
spdlog_next=$(sed -n 's/.*spdlog < \([0-9.]*\).*/\1/p' "$usr/lib64/pkgconfig/kelvane-extn-client.pc")
# The first row finds the host's own packages, whose directories the others hide.
while IFS='|' read -r case_name package other_version expect_found expect_text; do
  [ -n "$case_name" ] || continue
  fake="$work/fake-$case_name"
  ignore=""
  if [ -n "$package" ]; then
    fake_package "$fake" "$package" "$other_version"
    ignore=$(sed -n "s|^-- probe: ${package}_DIR=||p" "$work/probe-pinned-versions.log")
    # With /lib a link to /usr/lib, the same directory is found under both names.
    ignore="${ignore#/usr};/usr${ignore#/usr}"
  fi
  log="$work/probe-$case_name.log"
  if ! cmake -S "$work/probe" -B "$work/probe/build-$case_name" \
      "-DCMAKE_PREFIX_PATH=$fake;$usr" "-DCMAKE_IGNORE_PATH=$ignore" \
      "-DCMAKE_PROJECT_INCLUDE=$work/rpm-host.cmake" >"$log" 2>&1; then
    fail "find_package case $case_name: cmake failed:"
    sed 's/^/    /' "$log" >&2
    continue
  fi
  grep -q "probe: found=$expect_found\$" "$log" || fail "find_package case $case_name: expected found=$expect_found"
  if [ -n "$expect_text" ] && ! grep -qF -- "$expect_text" "$log"; then
    fail "find_package case $case_name: no \"$expect_text\" in its message"
  fi
  pc_status=0
  PKG_CONFIG_PATH="$fake/share/pkgconfig:$usr/lib64/pkgconfig" \
    pkg-config --cflags kelvane-extn-client >"$log.pc" 2>&1 || pc_status=$?
  if [ "$expect_found" = 1 ] && [ "$pc_status" -ne 0 ]; then
    fail "pkg-config case $case_name: refused:"
    sed 's/^/    /' "$log.pc" >&2
  elif [ "$expect_found" != 1 ] && [ "$pc_status" -eq 0 ]; then
    fail "pkg-config case $case_name: accepted $package $other_version"
  fi
done <<EOF
pinned-versions|||1|
nlohmann-json-newer|nlohmann_json|3.99.0|0|needs exactly that version
nlohmann-json-older|nlohmann_json|3.10.5|0|needs exactly that version
spdlog-next-minor|spdlog|$spdlog_next.0|0|needs spdlog
EOF

# ---- 7. The consumer against the scratch roots ----
step "examples/consumer against the scratch roots"
sh "$here/consumer_test.sh" --installed "$root_all/usr" "$root_libs/usr" "$source_dir" lib64 \
  cmake "${CXX:-c++}" || fail "consumer build against the scratch roots"

# ---- 8. ABI ----
step "ABI baseline"
"$source_dir/scripts/abi-baseline" check "$build_dir/rpmbuild/BUILD" || fail "ABI baseline"

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "packages: rpmlint, files, requirements, debuginfo, install, hardening, pins, consumer and ABI checked"
