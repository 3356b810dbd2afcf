#!/usr/bin/env bash
# The installer of a host whose installation fails while the file "installer-fails"
# is in its state directory; otherwise the demo's installer.
if [ -e "${KELVANE_DEMO_STATE:?}/installer-fails" ]; then
  echo "installer: cannot reach the package repository (test failure)" >&2
  exit 7
fi
exec bash "${KELVANE_TEST_DEMO_INSTALLER:?}" "$@"
