"""Each wheel as a user meets it: a fresh virtual environment, `pip install --no-index` of the wheel
alone, then a run through `answer()` and through `zorv-docs --json` against a scripted endpoint;
and proof that it carries its own libraries: `auditwheel show` finds a manylinux policy, and `ldd`
resolves everything the module and the program need to the wheel's own copies, except the system's
C and C++ runtime.

The wheels are those of ZORV_WHEELS (paths separated by spaces), else every wheel in dist/
(`make wheels`). Run with the Python of requirements-dev.txt (it has auditwheel).
"""

import json
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from wheel_support import clean_env

# What ldd may find outside the wheel: glibc (libc and its parts, the dynamic loader, the kernel's
# vDSO) and the C++ runtime, which every manylinux policy takes from the system; and zlib, which the
# policies also count as part of every system (libcurl needs it), so auditwheel never bundles it.
SYSTEM_RUNTIME = re.compile(
    r"^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|"
    r"librt\.so\.1|libresolv\.so\.2|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libz\.so\.1)$")

DOCS = {
    "AI_INDEX.md": "# Index\n\n- guide/install.md: installing Quill\n",
    "guide/install.md": "# Installing Quill\n\nRun `quill setup` once to install Quill.\n",
}


def test_answer_and_program_run_from_the_fresh_environment(installed, tmp_path):
    docs = tmp_path / "docs"
    for relative, text in DOCS.items():
        (docs / relative).parent.mkdir(parents=True, exist_ok=True)
        (docs / relative).write_text(text)
    done = subprocess.run([str(installed.venv / "bin" / "python"), str(Path(__file__).parent / "run_installed.py"),
                           str(docs)], capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)

    package = installed.site / "zorv_docs"
    assert Path(report["module_file"]) == package / "__init__.py"
    assert Path(report["core_file"]).parent == package
    assert report["public_names"] == ["answer"]
    assert report["function"]["answer"] == "Run quill setup once."
    assert report["function"]["related_documents"] == ["guide/install.md"]
    assert report["function"]["metadata"]["model_calls"] == 2

    assert report["program_status"] == 0, report["program_stderr"]
    through_program = json.loads(report["program_stdout"])
    assert through_program["answer"] == report["function"]["answer"]
    assert through_program["related_documents"] == report["function"]["related_documents"]


def test_auditwheel_finds_a_manylinux_policy(installed):
    done = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(installed.wheel)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    text = " ".join(done.stdout.split())
    policy = re.search(r'consistent with the following platform tag: "(manylinux_\d+_\d+_x86_64)"', text)
    assert policy, text
    assert policy.group(1) in installed.wheel.name


@pytest.mark.parametrize("target", ["module", "program"])
def test_every_library_outside_the_system_runtime_comes_from_the_wheel(installed, target):
    package = installed.site / "zorv_docs"
    path = next(package.glob("_core.*.so")) if target == "module" else package / "bin" / "zorv-docs"
    done = subprocess.run(["ldd", str(path)], capture_output=True, text=True, env=clean_env())
    assert done.returncode == 0, done.stderr
    bundled = installed.site / "zorv_docs.libs"
    outside, from_wheel = [], []
    for line in done.stdout.splitlines():
        line = line.strip()
        name = line.split()[0]
        resolved = line.split("=>", 1)[1].split("(")[0].strip() if "=>" in line else name
        if "not found" in line:
            outside.append(line)
        elif SYSTEM_RUNTIME.match(Path(name).name):
            continue
        elif Path(resolved).resolve().parent == bundled.resolve():
            from_wheel.append(name)
        else:
            outside.append(line)
    assert not outside, f"{path.name} needs libraries from outside the wheel:\n" + "\n".join(outside)
    assert any(name.startswith("libcurl-") for name in from_wheel), done.stdout


def test_the_wheel_carries_the_type_stub_the_marker_and_its_metadata(installed):
    package = installed.site / "zorv_docs"
    assert (package / "py.typed").is_file()
    assert "def answer(" in (package / "__init__.pyi").read_text()
    # The reading aid for local models ships as a subpackage (python -m zorv_docs.local serve).
    assert {"__main__.py", "serve.py", "passages.py"} <= {path.name for path in (package / "local").glob("*.py")}
    with zipfile.ZipFile(installed.wheel) as wheel:
        metadata = next(wheel.read(name).decode() for name in wheel.namelist()
                        if name.endswith(".dist-info/METADATA"))
        assert any(name.endswith(".dist-info/licenses/LICENSE") for name in wheel.namelist())
    assert "License-Expression: Apache-2.0" in metadata
    for classifier in ["Operating System :: POSIX :: Linux", "Typing :: Typed"] + [
            f"Programming Language :: Python :: 3.{minor}" for minor in (10, 11, 12, 13)]:
        assert f"Classifier: {classifier}\n" in metadata


def test_the_mcp_program_is_installed_and_names_its_extra_when_the_sdk_is_missing(installed, tmp_path):
    """The wheel installs `zorv-docs-mcp` and the `zorv_docs.mcp` package; without the `mcp` extra
    (not installed here) the program says which extra to install instead of a traceback."""
    assert (installed.site / "zorv_docs" / "mcp" / "server.py").is_file()
    done = subprocess.run([str(installed.venv / "bin" / "zorv-docs-mcp"), "--docs", str(tmp_path)],
                          capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 2, done.stderr
    assert "pip install 'zorv_docs[mcp]'" in done.stderr
    assert "Traceback" not in done.stderr
