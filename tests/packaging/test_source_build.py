"""A source build that lacks a dependency stops with the Debian package to install (and
scripts/install-deps.sh), not with CMake's own error. Each case hides one package from CMake
(CMAKE_DISABLE_FIND_PACKAGE_<name>) in a configure of its own, in a temporary build directory."""

import subprocess
import sys

import pytest

from wheel_support import REPO

RAW_CMAKE_ERRORS = ["Could not find a package configuration file", "Could NOT find"]


def assert_names_the_fix(output: str, debian_package: str):
    text = " ".join(output.split())
    assert f"(Debian package {debian_package})" in text, output
    assert "sudo apt-get install build-essential cmake nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev" in text
    assert "scripts/install-deps.sh" in text
    assert "pip install zorv_docs-*.whl" in text
    for raw in RAW_CMAKE_ERRORS:
        assert raw not in text, output


@pytest.mark.parametrize("package, debian_package", [
    ("nlohmann_json", "nlohmann-json3-dev"),
    ("fmt", "libfmt-dev"),
    ("CURL", "libcurl4-openssl-dev"),
    ("CLI11", "libcli11-dev"),
])
def test_configure_names_the_missing_debian_package(tmp_path, package, debian_package):
    done = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"), "-DZORV_BUILD_TESTS=OFF",
                           f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=TRUE"], capture_output=True, text=True)
    assert done.returncode != 0
    assert_names_the_fix(done.stdout + done.stderr, debian_package)


def test_pip_install_from_source_says_the_same(tmp_path):
    """What a user sees from `pip install .` (build isolation and all; the build directory is a
    temporary one, so the hidden package never reaches the build tree of `make test-python`)."""
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-deps",
                           "--target", str(tmp_path / "target"),
                           f"--config-settings=build-dir={tmp_path / 'build'}",
                           "--config-settings=cmake.define.CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=TRUE", "."],
                          cwd=REPO, capture_output=True, text=True, timeout=600)
    assert done.returncode != 0
    assert_names_the_fix(done.stdout + done.stderr, "nlohmann-json3-dev")
