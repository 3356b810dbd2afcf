#!/bin/sh
# Installs the build tree into staging prefixes and uses the libraries the way platform
# code does: examples/consumer through find_package(kelvane) and through pkg-config,
# each run in a sandbox, with the stand-in layers and with a layer of the platform's
# own (a copy of the stand-ins under another directory).
#
#   consumer_test.sh BUILD_DIR SOURCE_DIR LIBDIR CMAKE CXX [EXTRA_FLAGS]
#   consumer_test.sh --installed FULL LIBS_ONLY SOURCE_DIR LIBDIR CMAKE CXX [EXTRA_FLAGS]
# The second form takes prefixes installed already (check_packages.sh: the RPMs in
# scratch roots): FULL holds everything, LIBS_ONLY the libraries without the stand-ins.
set -eu

build_dir=""
full=""
libs_only=""
if [ "$1" = --installed ]; then
  full=$2
  libs_only=$3
  shift 3
else
  build_dir=$1
  shift
fi
source_dir=$1
libdir=$2
cmake=$3
cxx=$4
extra_flags=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Platform code builds with strict warnings: the public headers must not break that.
cxx_flags="-Wall -Wextra -Wpedantic -Werror $extra_flags"
# CMake on an RPM host looks for packages in lib64; on a Debian host only when told.
rpm_host="$work/rpm-host.cmake"
if [ "$libdir" = lib64 ]; then
  echo 'set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS TRUE)' >"$rpm_host"
else
  : >"$rpm_host"
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_line NAME FILE TEXT: FILE holds the line TEXT.
expect_line() {
  if ! grep -qxF -- "$3" "$2"; then
    fail "$1: no line \"$3\" in:"
    sed 's/^/    /' "$2" >&2
  fi
}
run_logged() {  # run_logged LOG COMMAND...: the command's output goes to LOG
  log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "command failed: $*" >&2
    sed 's/^/    /' "$log" >&2
    exit 1
  fi
}

# ---- Staging prefixes: everything, and the libraries without the stand-ins ----
if [ -n "$build_dir" ]; then
  full="$work/full"
  libs_only="$work/libs-only"
  run_logged "$work/install-full.log" "$cmake" --install "$build_dir" --prefix "$full"
  for component in runtime development; do
    run_logged "$work/install-$component.log" \
      "$cmake" --install "$build_dir" --prefix "$libs_only" --component "$component"
  done
fi

# Only the public headers are installed, and no internal static library. The headers
# of the stand-ins' own names come with the stand-ins alone.
list_headers() { find "$1/include" -type f | sed "s|^$1/include/||" | sort; }
list_headers "$full" >"$work/headers"
list_headers "$libs_only" >"$work/headers-libs-only"
cat >"$work/headers-libs-only.expected" <<'EOF'
kelvane/extn/client.hpp
kelvane/extn/client_export.h
kelvane/handlers/agent.hpp
kelvane/handlers/agent_export.h
kelvane/platform/extension.hpp
kelvane/platform/extension_export.h
kelvane/platform/toolkit.hpp
kelvane/platform/toolkit_export.h
EOF
{
  cat "$work/headers-libs-only.expected"
  printf '%s\n' kelvane/platform/toolkit_standin.hpp kelvane/platform/extension_standin.hpp
} | sort >"$work/headers.expected"
if ! diff -u "$work/headers.expected" "$work/headers" >"$work/headers.diff"; then
  fail "installed headers differ from the public API:"
  cat "$work/headers.diff" >&2
fi
if ! diff -u "$work/headers-libs-only.expected" "$work/headers-libs-only" >"$work/headers-libs-only.diff"; then
  fail "headers installed without the stand-ins differ from the layer contracts and the libraries' API:"
  cat "$work/headers-libs-only.diff" >&2
fi
if [ -n "$(find "$full" -name '*.a')" ]; then
  fail "static libraries installed: $(find "$full" -name '*.a' | tr '\n' ' ')"
fi
# The deliverables come with their soname links; the stand-ins stay out of the
# libraries-only prefix.
for lib in libkelvane-agent.so.1 libkelvane-extn-client.so.1; do
  [ -e "$libs_only/$libdir/$lib" ] || fail "$lib missing from the runtime component"
done
for lib in libkelvane-toolkit.so.1 libkelvane-extension.so.1; do
  [ ! -e "$libs_only/$libdir/$lib" ] || fail "$lib installed outside the standins component"
done
[ ! -e "$libs_only/bin/qelmin" ] || fail "qelmin installed outside the standins component"

# ---- What find_package accepts: a table of prefix, request, expected outcome ----
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(kelvane ${WANT_VERSION} CONFIG QUIET COMPONENTS ${WANT_COMPONENTS})
message(STATUS "probe: found=${kelvane_FOUND}")
message(STATUS "probe: message=${kelvane_NOT_FOUND_MESSAGE}")
EOF
while IFS='|' read -r name prefix version components expect_found expect_text; do
  [ -n "$name" ] || continue
  log="$work/probe-$name.log"
  # One build tree for all rows (the compiler is detected once); the package's location
  # is looked up afresh each time.
  run_logged "$log" "$cmake" -S "$work/probe" -B "$work/probe/build" -Ukelvane_DIR \
    "-DCMAKE_PREFIX_PATH=$prefix" "-DWANT_VERSION=$version" "-DWANT_COMPONENTS=$components" \
    "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_PROJECT_INCLUDE=$rpm_host"
  grep -q "probe: found=$expect_found\$" "$log" || fail "find_package case $name: expected found=$expect_found"
  if [ -n "$expect_text" ] && ! grep -qF -- "$expect_text" "$log"; then
    fail "find_package case $name: no \"$expect_text\" in its message"
  fi
done <<EOF
same-major|$full|1.0||1|
older-minor-asked|$full|1|agent;extn_client|1|
next-major|$full|2.0||0|
standins-installed|$full|1.0|standins|1|
no-layer-for-agent|$libs_only|1.0||0|libkelvane-toolkit.so.1
no-layer-for-client|$libs_only|1.0|extn_client|0|libkelvane-extension.so.1
no-standins|$libs_only|1.0|standins|0|
EOF

# ---- Sandbox: toolkit root, extension settings, secret file, probe stubs ----
sandbox="$work/sandbox"
mkdir -p "$sandbox/root" "$sandbox/bin"
cat >"$sandbox/extension.conf" <<EOF
[extension]
data_file = $sandbox/secret
file_kvn_running_in_kor = $sandbox/running-in-kor
file_kvn_running_in_zep = $sandbox/running-in-zep
key_sd_ip = ip
key_sd_hostname = hostname
key_sd_fpn = full_platform_name
key_sd_tz = timezone
key_sd_https_port = https_port
EOF
# The secret: Base64 of the facts' JSON text, itself written as a JSON string.
record='{"ip": "10.20.30.40", "hostname": "kor-lab-1", "full_platform_name": "KOR-3000 v7.2", "timezone": "Europe/Paris", "https_port": 8443}'
wrapped="\"$(printf '%s' "$record" | sed 's/\\/\\\\/g; s/"/\\"/g')\""
printf '%s' "$wrapped" | base64 -w0 >"$sandbox/secret"
# The fake-setup probes pass: a route to the gateway, the configuration service enabled.
printf '#!/bin/sh\necho "169.254.255.112 dev eth0 scope link"\n' >"$sandbox/bin/ip"
printf '#!/bin/sh\necho "kvn-docker-config.service enabled"\n' >"$sandbox/bin/systemctl"
chmod +x "$sandbox/bin/ip" "$sandbox/bin/systemctl"

# run_consumer NAME PROGRAM LIBRARY_PATH CONFIGURED(yes|no)
run_consumer() {
  name=$1
  program=$2
  library_path=$3
  configured=$4
  config_dir="$sandbox/root/opt/tessivar/config"
  rm -rf "$config_dir"
  if [ "$configured" = yes ]; then
    mkdir -p "$config_dir"
    printf '[agent]\nserver = tvr.example.invalid:8443\ncustomer_key = ck-not-shown\naggregator_url = https://aggr.example.invalid\n' \
      >"$config_dir/tessivar.ini"
  fi
  out="$work/run-$name.out"
  if ! env KELVANE_ROOT="$sandbox/root" KELVANE_EXTENSION_CONF="$sandbox/extension.conf" \
      PATH="$sandbox/bin:$PATH" LD_LIBRARY_PATH="$library_path" "$program" >"$out" 2>&1; then
    fail "$name: $program failed:"
    sed 's/^/    /' "$out" >&2
    return
  fi
  expect_line "$name" "$out" "agent configured: $configured"
  expect_line "$name" "$out" "gateway: https://169.254.255.112:443, from the settings file $sandbox/extension.conf (named by KELVANE_EXTENSION_CONF; built-in values where it names none)"
  expect_line "$name" "$out" "answers from: the secret file"
  expect_line "$name" "$out" 'hostname: "kor-lab-1"'
  expect_line "$name" "$out" 'platform: "KOR-3000 v7.2"'
  expect_line "$name" "$out" 'timezone: "Europe/Paris"'
  expect_line "$name" "$out" 'ip: "10.20.30.40"'
  expect_line "$name" "$out" 'https port: 8443'
}

consumer_src="$source_dir/examples/consumer"

# ---- find_package against the full prefix (the stand-ins supply the layers) ----
run_logged "$work/cmake-configure.log" "$cmake" -S "$consumer_src" -B "$work/consumer-build" \
  "-DCMAKE_PREFIX_PATH=$full" "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_PROJECT_INCLUDE=$rpm_host" \
  "-DCMAKE_CXX_FLAGS=$cxx_flags" "-DCMAKE_EXE_LINKER_FLAGS=$extra_flags"
run_logged "$work/cmake-build.log" "$cmake" --build "$work/consumer-build"
run_consumer cmake-unconfigured "$work/consumer-build/kelvane-consumer" "$full/$libdir" no
run_consumer cmake-configured "$work/consumer-build/kelvane-consumer" "$full/$libdir" yes

# With no settings at all the consumer names the layer's built-in gateway address and
# why; the secret file at its default place under the root keeps it from signing in.
mkdir -p "$sandbox/root/var/lib/kelvane/extension"
cp "$sandbox/secret" "$sandbox/root/var/lib/kelvane/extension/secret"
out="$work/run-no-settings.out"
if env -u KELVANE_EXTENSION_CONF KELVANE_ROOT="$sandbox/root" PATH="$sandbox/bin:$PATH" \
    LD_LIBRARY_PATH="$full/$libdir" "$work/consumer-build/kelvane-consumer" >"$out" 2>&1; then
  expect_line no-settings "$out" "gateway: https://169.254.255.112:443, from the layer's built-in address: no settings file (KELVANE_EXTENSION_CONF is not set and $sandbox/root/etc/kelvane/extension.conf does not exist)"
  expect_line no-settings "$out" "answers from: the secret file"
else
  fail "no-settings: the consumer failed:"
  sed 's/^/    /' "$out" >&2
fi
rm -rf "$sandbox/root/var"

# ---- pkg-config, in one line ----
run_logged "$work/pkg-config.log" env PKG_CONFIG_PATH="$full/$libdir/pkgconfig" sh -c \
  "$cxx -std=c++20 $cxx_flags '$consumer_src/main.cpp' -o '$work/consumer-pc' \$(pkg-config --cflags --libs kelvane-agent kelvane-extn-client)"
run_consumer pkg-config "$work/consumer-pc" "$full/$libdir" yes

# ---- The platform's own layers: the libraries alone plus layers elsewhere ----
platform_lib="$work/platform/lib"
mkdir -p "$platform_lib"
for layer in toolkit extension; do
  cp "$full/$libdir/libkelvane-$layer.so.1" "$platform_lib/"
done
mkdir -p "$work/platform-consumer"
cat >"$work/platform-consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(platform_consumer LANGUAGES CXX)
foreach(layer IN ITEMS toolkit extension)
  add_library(kelvane::\${layer} SHARED IMPORTED)
  set_target_properties(kelvane::\${layer} PROPERTIES
    IMPORTED_LOCATION "$platform_lib/libkelvane-\${layer}.so.1"
    IMPORTED_SONAME "libkelvane-\${layer}.so.1")
endforeach()
add_subdirectory("$consumer_src" consumer)
EOF
run_logged "$work/platform-configure.log" "$cmake" -S "$work/platform-consumer" \
  -B "$work/platform-consumer/build" "-DCMAKE_PREFIX_PATH=$libs_only" \
  "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_PROJECT_INCLUDE=$rpm_host" "-DCMAKE_CXX_FLAGS=$cxx_flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$extra_flags"
run_logged "$work/platform-build.log" "$cmake" --build "$work/platform-consumer/build"
run_consumer cmake-platform-layer "$work/platform-consumer/build/consumer/kelvane-consumer" \
  "$libs_only/$libdir:$platform_lib" yes

run_logged "$work/pkg-config-platform.log" env PKG_CONFIG_PATH="$libs_only/$libdir/pkgconfig" sh -c \
  "$cxx -std=c++20 $cxx_flags '$consumer_src/main.cpp' -o '$work/consumer-pc-platform' \$(pkg-config --define-variable=layerdir='$platform_lib' --cflags --libs kelvane-agent kelvane-extn-client)"
run_consumer pkg-config-platform-layer "$work/consumer-pc-platform" "$libs_only/$libdir:$platform_lib" yes

if [ "$failures" -ne 0 ]; then
  echo "$failures packaging check(s) failed" >&2
  exit 1
fi
echo "packaging: install, find_package, pkg-config and both layer choices work"
