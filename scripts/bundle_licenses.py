"""Adds the licence texts of the shared libraries a repaired wheel carries to that wheel.

    python3 scripts/bundle_licenses.py WHEEL...

auditwheel copies libcurl and everything it links (GnuTLS, nettle, gmp, libidn2, ... some of them
under the LGPL, which asks that their licence travel with them) into `zorv_docs.libs/`. Each of
those libraries came from a Debian package, whose /usr/share/doc/PACKAGE/copyright holds its
licence texts. This script finds, for every library in the wheel, the file it was copied from and
the package that installed it (`dpkg -S`), and writes into the wheel, rewritten in place:

    zorv_docs-V.dist-info/licenses/bundled/PACKAGE.copyright   one per package
    zorv_docs-V.dist-info/licenses/bundled/common-licenses/L   the licence texts those files refer to
                                                               in /usr/share/common-licenses (LGPL-2.1,
                                                               GPL-3, ...): a wheel's user has no such
                                                               directory
    zorv_docs-V.dist-info/licenses/bundled/LIBRARIES.txt       which library came from which package

each listed as a License-File of the metadata and in RECORD. A library whose package or licence
cannot be found fails the script, naming it: a wheel never ships without them.
"""

from __future__ import annotations

import base64
import hashlib
import re
import subprocess
import sys
import zipfile
from pathlib import Path

LIBRARY_DIRS = [Path("/usr/lib/x86_64-linux-gnu"), Path("/lib/x86_64-linux-gnu"), Path("/usr/lib"), Path("/lib")]
# auditwheel's copy puts a hash before the first dot: "libcurl-1a2b3c4d.so.4.8.0" for the system's
# "libcurl.so.4.8.0", "liblber-2-64f183c1.5.so.0.1.8" for "liblber-2.5.so.0.1.8".
RENAMED = re.compile(r"^(?P<stem>[^.]+)-[0-9a-f]{8}(?P<suffix>\..+)$")
BUNDLED_DIR = "licenses/bundled"
COMMON_LICENSES = Path("/usr/share/common-licenses")
# "/usr/share/common-licenses/LGPL-2.1" in a copyright file, without a sentence's closing dot.
COMMON_LICENSE_REFERENCE = re.compile(r"/usr/share/common-licenses/([A-Za-z0-9.+-]*[A-Za-z0-9+])")


def original_files(bundled_name: str) -> list[Path]:
    """The places the library may have been copied from. With /lib merged into /usr/lib, a file
    has two names and dpkg knows it by the one its package shipped, so every name is kept."""
    match = RENAMED.match(bundled_name)
    name = f"{match['stem']}{match['suffix']}" if match else bundled_name
    found = [directory / name for directory in LIBRARY_DIRS if (directory / name).exists()]
    if not found:
        raise SystemExit(f"bundle_licenses.py: {bundled_name}: no {name} in {', '.join(map(str, LIBRARY_DIRS))}")
    return found + [path.resolve() for path in found]


def debian_package(candidates: list[Path]) -> str:
    for candidate in candidates:
        done = subprocess.run(["dpkg", "-S", str(candidate)], capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout.split(":", 1)[0].strip()
    raise SystemExit(f"bundle_licenses.py: no Debian package owns {candidates[0]}")


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add_licenses(wheel: Path) -> list[str]:
    with zipfile.ZipFile(wheel) as source:
        entries = [(info, source.read(info)) for info in source.infolist()]
    names = [info.filename for info, _ in entries]
    dist_info = next(name.split("/")[0] for name in names if name.endswith(".dist-info/METADATA"))
    libraries = sorted(Path(name).name for name in names
                       if name.startswith("zorv_docs.libs/") and ".so" in Path(name).name)
    if not libraries:
        raise SystemExit(f"bundle_licenses.py: {wheel.name} carries no libraries in zorv_docs.libs/")

    packages: dict[str, list[str]] = {}
    for library in libraries:
        packages.setdefault(debian_package(original_files(library)), []).append(library)
    added: dict[str, bytes] = {}
    for package, its_libraries in sorted(packages.items()):
        copyright_file = Path("/usr/share/doc") / package / "copyright"
        if not copyright_file.is_file():
            raise SystemExit(f"bundle_licenses.py: {copyright_file} is missing (libraries {', '.join(its_libraries)})")
        text = copyright_file.read_bytes()
        added[f"{dist_info}/{BUNDLED_DIR}/{package}.copyright"] = text
        for name in COMMON_LICENSE_REFERENCE.findall(text.decode("utf-8", "replace")):
            if (COMMON_LICENSES / name).is_file():
                added[f"{dist_info}/{BUNDLED_DIR}/common-licenses/{name}"] = (COMMON_LICENSES / name).read_bytes()
    index = ["The shared libraries in zorv_docs.libs/, each with the Debian package it was copied from;",
             "that package's licence texts are in PACKAGE.copyright beside this file, and the texts",
             "it refers to in /usr/share/common-licenses/ are in common-licenses/.", ""]
    index += [f"{library}  {package}" for package, its in sorted(packages.items()) for library in its]
    added[f"{dist_info}/{BUNDLED_DIR}/LIBRARIES.txt"] = ("\n".join(index) + "\n").encode()

    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as target:
        record_name = f"{dist_info}/RECORD"
        records = []
        for info, data in entries:
            if info.filename == record_name or info.filename in added:
                continue
            if info.filename == f"{dist_info}/METADATA":
                data = with_license_files(data.decode(), [name.split("/licenses/", 1)[1] for name in added]).encode()
            target.writestr(info, data)
            if not info.is_dir():  # RECORD lists files only
                records.append(record_line(info.filename, data))
        for name, data in added.items():
            target.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), data,
                            compress_type=zipfile.ZIP_DEFLATED)
            records.append(record_line(name, data))
        records.append(f"{record_name},,")
        target.writestr(zipfile.ZipInfo(record_name, date_time=(1980, 1, 1, 0, 0, 0)), "\n".join(records) + "\n",
                        compress_type=zipfile.ZIP_DEFLATED)
    return sorted(packages)


def with_license_files(metadata: str, files: list[str]) -> str:
    """The metadata with a License-File line for each of `files`, after the existing ones (in the
    headers, before the description)."""
    headers, blank, body = metadata.partition("\n\n")
    new = [f"License-File: {name}" for name in files]
    lines = [line for line in headers.split("\n") if line not in new]  # once, when run again
    last = max((i for i, line in enumerate(lines) if line.startswith("License-File: ")), default=len(lines) - 1)
    lines[last + 1:last + 1] = new
    return "\n".join(lines) + blank + body


def main() -> None:
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    for wheel in map(Path, sys.argv[1:]):
        packages = add_licenses(wheel)
        print(f"   licences of {len(packages)} Debian packages added to {wheel.name}")


if __name__ == "__main__":
    main()
