#!/usr/bin/env bash
# The kelvane.platform collection against the ecosystem's own checks, offline: ansible-test
# sanity (through sanity_offline.py, with Debian's linters), ansible-lint's production
# profile (when installed), and a collection build from galaxy.yml. It works on a copy
# in a temporary directory, with its own HOME, so that nothing is left in the checkout.
# Usage: check_collection.sh REPOSITORY_ROOT
set -euo pipefail
repo="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-collection.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" ANSIBLE_HOME="$work/home/.ansible" NO_COLOR=1 ANSIBLE_NOCOLOR=1
mkdir -p "$HOME"
collection="$work/ansible_collections/kelvane/platform"
mkdir -p "$(dirname "$collection")"
cp -r "$repo/integrations/ansible/ansible_collections/kelvane/platform" "$collection"
rm -rf "$collection/tests/output"
failures=0

echo "== ansible-test sanity"
(cd "$collection" && /usr/bin/python3 "$repo/tests/ansible/sanity_offline.py" sanity --python 3.11 \
  --python-interpreter /usr/bin/python3 --local --color no) || failures=$((failures + 1))

if command -v ansible-lint >/dev/null; then
  echo "== ansible-lint --profile production"
  (cd "$collection" && ANSIBLE_COLLECTIONS_PATH="$work" ansible-lint --offline --nocolor --profile production) ||
    failures=$((failures + 1))
else
  echo "== ansible-lint is not installed (scripts/setup ansible): not run"
fi

echo "== ansible-galaxy collection build"
ansible-galaxy collection build --output-path "$work" "$collection" || failures=$((failures + 1))
version="$(/usr/bin/python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["version"])' "$collection/galaxy.yml")"
listing="$(tar -tzf "$work/kelvane-platform-$version.tar.gz")"
if ! grep -qx 'changelogs/changelog.yaml' <<<"$listing"; then
  echo "FAILED: the built collection holds no changelogs/changelog.yaml"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) FAILED"
  exit 1
fi
echo "the collection passes sanity, lint and build"
