"""The licence texts of the shared libraries a wheel carries travel with it: every library in
zorv_docs.libs/ is listed with the Debian package it came from, that package's copyright file is in
the wheel's dist-info/licenses/bundled/, and so is every licence text those files refer to in
/usr/share/common-licenses (which a user of another distribution does not have). Each is a
License-File of the metadata, recorded in RECORD, and installed with the wheel."""

import base64
import csv
import hashlib
import io
import re
import zipfile
from pathlib import Path

import pytest

BUNDLED = "licenses/bundled/"
COMMON_LICENSE_REFERENCE = re.compile(r"/usr/share/common-licenses/([A-Za-z0-9.+-]*[A-Za-z0-9+])")


class WheelFiles:
    def __init__(self, wheel: Path):
        with zipfile.ZipFile(wheel) as archive:
            self.files = {info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()}
        self.dist_info = next(name.split("/")[0] for name in self.files if name.endswith(".dist-info/METADATA"))
        self.libraries = sorted(Path(name).name for name in self.files
                                if name.startswith("zorv_docs.libs/") and ".so" in name)

    def licence(self, relative: str) -> bytes | None:
        return self.files.get(f"{self.dist_info}/{BUNDLED}{relative}")

    def library_packages(self) -> dict[str, str]:
        """LIBRARIES.txt: library file name -> Debian package."""
        text = (self.licence("LIBRARIES.txt") or b"").decode()
        return dict(line.split() for line in text.splitlines() if re.match(r"^\S+\.so\S*\s+\S+$", line))


@pytest.fixture(scope="module")
def wheel_files(installed) -> WheelFiles:
    return WheelFiles(installed.wheel)


def test_every_bundled_library_names_its_package_and_its_licence_is_in_the_wheel(wheel_files):
    assert wheel_files.libraries, "the wheel carries no libraries"
    packages = wheel_files.library_packages()
    assert sorted(packages) == wheel_files.libraries
    for library, package in packages.items():
        text = wheel_files.licence(f"{package}.copyright")
        assert text, f"{library}: no licence of {package} in the wheel"


# The libraries whose licence must travel with them (those under the LGPL, and libcurl itself), and
# a phrase of each licence.
@pytest.mark.parametrize("library, phrase", [
    pytest.param("libgnutls", "LGPL", id="GnuTLS"),
    pytest.param("libnettle", "LGPL", id="nettle"),
    pytest.param("libgmp", "LGPL", id="gmp"),
    pytest.param("libidn2", "LGPL", id="libidn2"),
    pytest.param("libunistring", "LGPL", id="libunistring"),
    pytest.param("librtmp", "LGPL", id="librtmp"),
    pytest.param("libcurl", "curl", id="libcurl"),
])
def test_the_lgpl_libraries_carry_their_licence_and_its_full_text(wheel_files, library, phrase):
    packages = wheel_files.library_packages()
    matching = [name for name in packages if name.startswith(library + "-") or name.startswith(library + ".")]
    if not matching:
        pytest.skip(f"this wheel does not bundle {library}")
    text = wheel_files.licence(f"{packages[matching[0]]}.copyright").decode("utf-8", "replace")
    assert phrase in text
    # A copyright file that points at a licence text in /usr/share/common-licenses has it beside it.
    for name in COMMON_LICENSE_REFERENCE.findall(text):
        if Path("/usr/share/common-licenses", name).is_file():
            assert wheel_files.licence(f"common-licenses/{name}"), f"{library}: {name} is referred to, not shipped"


def test_the_licences_are_license_files_of_the_metadata_and_recorded(wheel_files):
    metadata = wheel_files.files[f"{wheel_files.dist_info}/METADATA"].decode()
    declared = set(re.findall(r"^License-File: (.+)$", metadata.split("\n\n", 1)[0], re.MULTILINE))
    shipped = {name.split("/licenses/", 1)[1] for name in wheel_files.files if f"{wheel_files.dist_info}/licenses/" in name}
    assert declared == shipped
    assert "LICENSE" in declared

    record = wheel_files.files[f"{wheel_files.dist_info}/RECORD"].decode()
    rows = {row[0]: row for row in csv.reader(io.StringIO(record)) if row}
    assert set(rows) == set(wheel_files.files)
    for name, data in wheel_files.files.items():
        if name.endswith("/RECORD"):
            continue
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert rows[name][1:] == [f"sha256={digest}", str(len(data))], name


def test_the_licences_are_installed_with_the_wheel(installed, wheel_files):
    bundled = installed.site / wheel_files.dist_info / "licenses" / "bundled"
    packages = set(wheel_files.library_packages().values())
    assert {path.name for path in bundled.glob("*.copyright")} == {f"{package}.copyright" for package in packages}
    assert (bundled / "LIBRARIES.txt").is_file()
