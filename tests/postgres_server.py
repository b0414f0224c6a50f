"""A throw-away PostgreSQL server for the tests: a cluster made by initdb in a temporary folder, listening on
127.0.0.1 at a free port with password authentication; one for each of the suite's workers that needs one. As root it runs under the Debian package's postgres
account, since the server refuses to run as root. A missing server installation is an error, not a skip."""
import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile


def server_bin_dir():
    """Debian keeps initdb and pg_ctl off PATH, in /usr/lib/postgresql/<version>/bin."""
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                        key=lambda path: int(path.split("/")[4]) if path.split("/")[4].isdigit() else 0)
    if candidates:
        return os.path.dirname(candidates[-1])
    found = shutil.which("initdb")
    if found:
        return os.path.dirname(os.path.realpath(found))
    raise RuntimeError("PostgreSQL server binaries (initdb) not found: install the Debian package postgresql "
                       "(scripts/setup.sh does)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    host = "127.0.0.1"
    user = "orvanta"

    def __init__(self):
        self.bin = server_bin_dir()
        self.password = secrets.token_hex(16)
        self.root = tempfile.mkdtemp(prefix="orvanta-pg-")
        self.data = os.path.join(self.root, "data")
        self.port = free_port()
        self.account = None
        if os.geteuid() == 0:
            self.account = pwd.getpwnam("postgres")
            os.chown(self.root, self.account.pw_uid, self.account.pw_gid)
        self.started = False

    def _run(self, *command, **kwargs):
        if self.account is not None:
            kwargs.update(user=self.account.pw_uid, group=self.account.pw_gid, extra_groups=[])
        env = dict(os.environ, PGPASSWORD=self.password, LC_ALL="C.UTF-8")
        return subprocess.run(command, check=True, capture_output=True, text=True, env=env, cwd=self.root,
                              **kwargs)

    def start(self):
        password_file = os.path.join(self.root, "password")
        with open(password_file, "w") as handle:
            handle.write(self.password + "\n")
        if self.account is not None:
            os.chown(password_file, self.account.pw_uid, self.account.pw_gid)
        os.chmod(password_file, 0o600)
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-U", self.user, "--pwfile", password_file,
                  "--auth", "scram-sha-256", "-E", "UTF8", "--no-sync")
        os.remove(password_file)
        log = os.path.join(self.root, "server.log")
        # The free port may be taken before the server binds it (the suite's workers each start a server, and other
        # programs start theirs): another port then.
        for attempt in range(5):
            options = f"-h {self.host} -p {self.port} -k {self.root} -c fsync=off"
            try:
                self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", log, "-o", options, "-w", "start")
                break
            except subprocess.CalledProcessError:
                with open(log, errors="replace") as handle:
                    taken = "Address already in use" in handle.read()
                if not taken or attempt == 4:
                    raise
                self.port = free_port()
        self.started = True
        return self

    def stop(self):
        if self.started:
            self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop")
            self.started = False
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def url(self):
        """The JDBC url of the server, without a database."""
        return f"jdbc:postgresql://{self.host}:{self.port}"

    def connection_properties(self):
        return {"url": self.url, "user": self.user, "password": self.password}

    def sql(self, statement, database="postgres"):
        """Runs SQL text through psql (over TCP with the password) and returns its unaligned output."""
        result = self._run(os.path.join(self.bin, "psql"), "-h", self.host, "-p", str(self.port), "-U", self.user,
                           "-d", database, "-v", "ON_ERROR_STOP=1", "-At", "-c", statement)
        return result.stdout

    def create_database(self, name):
        self.sql(f'CREATE DATABASE "{name}"')
        return name
