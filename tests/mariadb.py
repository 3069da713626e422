"""A private MariaDB server for the tests: its own data directory and socket in a
temporary folder, no TCP port, started once per test session.

The server programs come from Debian's mariadb-server package, which
scripts/setup-mariadb.sh installs.  Where they are missing, the tests that need
the server are skipped, except under CI=true, where they fail instead.
"""

import os
import shutil
import subprocess
import tempfile
import time

import pytest

SERVER_NAMES = ("mariadbd", "mysqld")
INSTALL_NAMES = ("mariadb-install-db", "mysql_install_db")
SEARCH_PATH = os.pathsep.join((os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"))
DATABASE = "nz_test"


def _which(names):
    for name in names:
        found = shutil.which(name, path=SEARCH_PATH)
        if found:
            return found
    return None


def _clean_env():
    """The environment for the server's processes: no preloaded sanitizer
    runtime or allocator settings of the interpreter under test."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_", "LSAN_", "PYTHONMALLOC"))}
    return env


class MariaDB:
    """One server process.  `start()` initialises a data directory and waits
    until the server answers on its socket; `stop()` shuts it down and removes
    the folder."""

    def __init__(self):
        self.server = _which(SERVER_NAMES)
        self.install_db = _which(INSTALL_NAMES)
        self.base = None
        self.proc = None

    @property
    def available(self):
        return self.server is not None and self.install_db is not None

    @property
    def socket(self):
        return os.path.join(self.base, "mysqld.sock")

    def _server_args(self):
        return [
            "--no-defaults",
            f"--datadir={os.path.join(self.base, 'data')}",
            f"--socket={self.socket}",
            f"--pid-file={os.path.join(self.base, 'mysqld.pid')}",
            f"--log-error={os.path.join(self.base, 'error.log')}",
            f"--tmpdir={os.path.join(self.base, 'tmp')}",
            "--skip-networking",
            "--skip-name-resolve",
            "--skip-log-bin",
            "--character-set-server=utf8mb4",
            "--collation-server=utf8mb4_bin",
            "--innodb-buffer-pool-size=32M",
            "--innodb-log-file-size=16M",
            "--user=root",
        ]

    def start(self, timeout=90.0):
        import pymysql

        # A short path: a unix socket's path must stay below about 100 bytes.
        self.base = tempfile.mkdtemp(prefix="nz-mariadb-", dir="/tmp")
        os.mkdir(os.path.join(self.base, "tmp"))
        env = _clean_env()
        init = subprocess.run(
            [
                self.install_db,
                "--no-defaults",
                f"--datadir={os.path.join(self.base, 'data')}",
                "--user=root",
                "--auth-root-authentication-method=normal",
                "--skip-test-db",
                "--skip-name-resolve",
                # Its own temporary folder: servers set up at once must not
                # share temporary tables in /tmp.
                f"--tmpdir={os.path.join(self.base, 'tmp')}",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env=env,
            timeout=300,
        )
        if init.returncode != 0:
            self._remove()
            raise RuntimeError(f"mariadb-install-db failed ({init.returncode}):\n{init.stdout}")
        self.proc = subprocess.Popen(
            [self.server, *self._server_args()],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=env,
        )
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                conn = pymysql.connect(unix_socket=self.socket, user="root", password="", charset="utf8mb4")
            except pymysql.err.OperationalError as exc:
                last = exc
                time.sleep(0.1)
                continue
            with conn:
                with conn.cursor() as cur:
                    cur.execute(f"CREATE DATABASE IF NOT EXISTS {DATABASE} CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
                conn.commit()
            return self
        log = self.error_log()
        self.stop()
        raise RuntimeError(f"MariaDB did not come up ({last!r}); error log:\n{log}")

    def error_log(self):
        try:
            with open(os.path.join(self.base, "error.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def connect(self, **kwargs):
        import pymysql

        kwargs.setdefault("database", DATABASE)
        kwargs.setdefault("charset", "utf8mb4")
        return pymysql.connect(unix_socket=self.socket, user="root", password="", **kwargs)

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout=30)
            self.proc = None
        self._remove()

    def _remove(self):
        if self.base is not None:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None


def _unavailable(reason):
    if os.environ.get("CI") == "true":
        pytest.fail(f"MariaDB server needed under CI=true: {reason}", pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="session")
def mariadb_server():
    """The running server for the whole session (skipped where MariaDB is not
    installed, failing instead under CI=true)."""
    try:
        import pymysql  # noqa: F401
    except ImportError:
        _unavailable("PyMySQL is not installed")
    server = MariaDB()
    if not server.available:
        _unavailable("MariaDB server programs not found (scripts/setup-mariadb.sh installs them)")
    server.start()
    try:
        yield server
    finally:
        server.stop()
