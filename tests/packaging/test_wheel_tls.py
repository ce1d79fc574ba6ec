"""HTTPS from an installed wheel: the program it installs verifies a local TLS endpoint against a
CA made by the test, found through SSL_CERT_FILE, SSL_CERT_DIR or CURL_CA_BUNDLE, or where a
distribution keeps its certificates; and says what it looked for when there are none.

The distributions' places are tried in a private mount namespace (`unshare`) whose /etc is the
system's with its certificate stores hidden and the test CA put at one place: the system's own
/etc is never touched. Those cases are skipped where the kernel allows no such namespace.
"""

import json
import shutil
import ssl
import subprocess
import sys
from pathlib import Path

import pytest

from wheel_support import clean_env

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply  # noqa: E402

FINAL = json.dumps({"answer": "Run quill setup once.", "related_documents": ["guide/install.md"]})
DOCS = {"guide/install.md": "# Installing Quill\n\nRun `quill setup` once to install Quill.\n"}
NOT_TRUSTED = "verified against the CA certificates of"
# Long enough not to occur in a path: the program hides the key wherever it would appear.
API_KEY = "test-key-0123456789"


def script():
    return [tool_reply([("docs_read", {"path": "guide/install.md"})]), text_reply(FINAL)]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    """A CA of the test's own, a certificate for 127.0.0.1 signed by it, and a directory holding
    the CA under its subject hash, as OpenSSL looks certificates up in a directory."""
    if shutil.which("openssl") is None:
        pytest.fail("openssl is missing (scripts/install-deps.sh installs it)")
    where = tmp_path_factory.mktemp("ca")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=zorv test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=where)
    openssl("req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=where)
    (where / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=where)
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", "ca.pem"], cwd=where, check=True,
                                  capture_output=True, text=True).stdout.strip()
    (where / "hashed").mkdir()
    shutil.copy(where / "ca.pem", where / "hashed" / f"{subject_hash}.0")
    return where


@pytest.fixture
def docs(tmp_path):
    root = tmp_path / "docs"
    for relative, text in DOCS.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(text)
    return root


def serve_tls(test_ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(test_ca / "server.pem", test_ca / "server.key")
    return ScriptedEndpoint(script(), tls=context)


def ask(installed, docs, endpoint, env, prefix=()):
    """`zorv-docs --json` of the installed wheel against `endpoint`, with `env` added to a clean
    environment, run after `prefix` (a command that sets the scene, then runs the rest)."""
    program = installed.venv / "bin" / "zorv-docs"
    command = [*prefix, str(program), "--json", "--docs", str(docs), "--api-key", API_KEY, "--base-url", endpoint.base_url,
               "--model", "test/model", "--connect-timeout", "10", "How do I install Quill?"]
    return subprocess.run(command, capture_output=True, text=True, env={**clean_env(), **env}, timeout=120)


@pytest.mark.parametrize("env", [
    pytest.param({"SSL_CERT_FILE": "{ca}/ca.pem"}, id="SSL_CERT_FILE"),
    pytest.param({"SSL_CERT_DIR": "{ca}/hashed"}, id="SSL_CERT_DIR"),
    pytest.param({"SSL_CERT_DIR": "/nonexistent:{ca}/hashed"}, id="SSL_CERT_DIR-list"),
    pytest.param({"CURL_CA_BUNDLE": "{ca}/ca.pem"}, id="CURL_CA_BUNDLE"),
])
def test_the_ca_the_environment_names_verifies_the_endpoint(installed, test_ca, docs, env):
    with serve_tls(test_ca) as endpoint:
        done = ask(installed, docs, endpoint, {k: v.format(ca=test_ca) for k, v in env.items()})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["answer"] == "Run quill setup once."
    assert endpoint.base_url.startswith("https://")
    assert len(endpoint.requests) == 2


def test_an_endpoint_the_system_does_not_trust_is_refused_naming_the_store(installed, test_ca, docs):
    with serve_tls(test_ca) as endpoint:
        done = ask(installed, docs, endpoint, {})
    assert done.returncode == 1
    assert NOT_TRUSTED in done.stderr
    assert endpoint.requests == []


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"])
def test_a_setting_that_names_nothing_fails_before_connecting(installed, test_ca, docs, variable):
    missing = test_ca / "missing"
    with serve_tls(test_ca) as endpoint:
        done = ask(installed, docs, endpoint, {variable: str(missing)})
    assert done.returncode == 1
    kind = "directory" if variable == "SSL_CERT_DIR" else "readable file"
    assert f'{variable}="{missing}" names no {kind} of CA certificates' in done.stderr
    # Not retried, and nothing sent: a mistyped setting never falls back on the system's store.
    assert "giving up" not in done.stderr
    assert endpoint.connections == 0


# A private /etc: the system's, with the certificate stores of every distribution hidden, and the
# test CA copied to $2 when it is given; then the command after it runs there.
PRIVATE_ETC = r"""
set -e
scratch=$1 place=$2 ca=$3
shift 3
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
for store in /etc/ssl /etc/pki /etc/ca-certificates; do
  mkdir -p "$store"
  mount -t tmpfs tmpfs "$store"
done
if [ -n "$place" ]; then
  mkdir -p "$(dirname "$place")"
  cp "$ca" "$place"
fi
exec "$@"
"""


def private_etc(scratch: Path, place: str, ca: Path) -> list[str]:
    return ["unshare", "--map-root-user", "--mount", "sh", "-c", PRIVATE_ETC, "private-etc", str(scratch), place,
            str(ca)]


@pytest.fixture
def scratch(tmp_path):
    """A directory for the private /etc's changes; skips where no mount namespace can be made."""
    where = tmp_path / "scratch"
    where.mkdir()
    probe = subprocess.run(private_etc(where, "", Path("/dev/null")) + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace with an overlay /etc here: {probe.stderr.strip()}")
    return where


@pytest.mark.parametrize("place", [
    pytest.param("/etc/ssl/certs/ca-certificates.crt", id="Debian-Ubuntu-Arch"),
    pytest.param("/etc/pki/tls/certs/ca-bundle.crt", id="Fedora-RHEL"),
    pytest.param("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", id="Fedora-RHEL-ca-trust"),
    pytest.param("/etc/ssl/ca-bundle.pem", id="openSUSE"),
    pytest.param("/etc/ssl/cert.pem", id="Alpine"),
    pytest.param("/etc/ca-certificates/extracted/tls-ca-bundle.pem", id="Arch-extracted"),
])
def test_the_ca_is_found_where_a_distribution_keeps_it(installed, test_ca, docs, scratch, place):
    with serve_tls(test_ca) as endpoint:
        done = ask(installed, docs, endpoint, {}, prefix=private_etc(scratch, place, test_ca / "ca.pem"))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["answer"] == "Run quill setup once."


def test_without_any_store_the_error_names_every_place_tried(installed, test_ca, docs, scratch):
    with serve_tls(test_ca) as endpoint:
        done = ask(installed, docs, endpoint, {}, prefix=private_etc(scratch, "", test_ca / "ca.pem"))
    assert done.returncode == 1
    assert "no CA certificates to verify the endpoint with: SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE are unset" \
        in done.stderr
    for place in ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                  "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
                  "/etc/ssl/certs", "/etc/pki/tls/certs"]:
        assert place in done.stderr
    assert endpoint.connections == 0
