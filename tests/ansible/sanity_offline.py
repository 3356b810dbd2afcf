#!/usr/bin/python3
"""ansible-test sanity without a network: each test's virtual environment sees the
system's packages (Debian's pylint, yamllint, voluptuous, pycodestyle) instead of
installing pinned ones with pip, which needs the package index. The import test's
environments get the system's PyYAML alone, which is all that ansible-test puts there.
Everything else is ansible-test's own.

Run it with Debian's Python from the collection's directory, like ansible-test:
    cd integrations/ansible/ansible_collections/kelvane/platform
    /usr/bin/python3 ../../../../../tests/ansible/sanity_offline.py sanity --python 3.11 \
        --python-interpreter /usr/bin/python3 --local
"""
import glob
import os
import sys

import yaml

from ansible_test._internal import main
from ansible_test._internal.commands import sanity

_create_virtual_environment = sanity.create_virtual_environment


def create_virtual_environment(args, python, path, system_site_packages=False, pip=False):
    minimal = "/sanity.import" in path
    if not _create_virtual_environment(args, python, path, system_site_packages=not minimal, pip=False):
        return False
    if minimal:
        packages = os.path.dirname(os.path.dirname(os.path.abspath(yaml.__file__)))
        for site in glob.glob(os.path.join(path, "lib", "python*", "site-packages")):
            for name in ["yaml"] + [os.path.basename(p) for p in glob.glob(os.path.join(packages, "_yaml*"))]:
                os.symlink(os.path.join(packages, name), os.path.join(site, name))
    return True


def no_pip(*_args, **_kwargs):
    """The requirements come from the system's packages."""


sanity.create_virtual_environment = create_virtual_environment
sanity.run_pip = no_pip

if __name__ == "__main__":
    sys.argv[0] = "ansible-test"
    main()
