"""Real brivox-directory processes for the server's Python tests: instances
on ephemeral loopback ports, a database of their own in the throwaway
PostgreSQL cluster, nginx in front of them."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

BUILD = os.environ.get("BRIVOX_BINARY_DIR",
                       os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.path.join(BUILD, "server", "brivox-directory")


def wait_until(predicate, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def admin(db, *args):
    return subprocess.run([SERVER, "--db", db, *args], capture_output=True, text=True, timeout=60)


class Instance:
    """One brivox-directory serving db; stop() ends it, kill() as a crash."""

    def __init__(self, workdir, db, *extra):
        self.portfile = tempfile.mktemp(prefix="port-", dir=workdir)
        # A file, not a pipe: a pipe nobody drains would stall a chatty server.
        self.log_path = self.portfile + ".log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([SERVER, "--db", db, "--listen", "127.0.0.1:0",
                                          "--port-file", self.portfile, *extra],
                                         stdout=subprocess.DEVNULL, stderr=log)

        def port():
            if self.proc.poll() is not None:
                with open(self.log_path, errors="replace") as f:
                    raise AssertionError("brivox-directory ended: " + f.read())
            if os.path.exists(self.portfile):
                with open(self.portfile) as f:
                    return f.read().strip()
            return None
        text = wait_until(port)
        assert text, "brivox-directory did not start"
        self.port = int(text)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class PostgresDatabase:
    """A database of this test's own in the cluster named by
    BRIVOX_TEST_PG_URL_FILE, dropped at close. url is None without one."""

    def __init__(self, name):
        self.url = None
        self._admin_url = None
        path = os.environ.get("BRIVOX_TEST_PG_URL_FILE", "")
        if not path or not os.path.exists(path) or not shutil.which("psql"):
            return
        with open(path) as f:
            base = f.read().strip()
        parts = urllib.parse.urlsplit(base)
        self._host = urllib.parse.parse_qs(parts.query).get("host", ["localhost"])[0]
        self._user = parts.username or "postgres"
        self.name = "%s_%d" % (name, os.getpid())
        self._psql("postgres", "DROP DATABASE IF EXISTS %s" % self.name)
        self._psql("postgres", "CREATE DATABASE %s" % self.name)
        self.url = parts._replace(path="/" + self.name).geturl()

    def _psql(self, db, sql):
        r = subprocess.run(["psql", "-h", self._host, "-U", self._user, "-d", db, "-v",
                            "ON_ERROR_STOP=1", "-q", "-c", sql],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr

    def close(self):
        if self.url:
            self._psql("postgres", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.name)


NGINX_CONF = """
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  upstream directory {{
{servers}
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://directory;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout http_502;
      proxy_connect_timeout 2s;
    }}
  }}
}}
"""


class Nginx:
    """Debian's nginx as the load balancer in front of ports, on loopback."""

    def __init__(self, workdir, ports):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        servers = "\n".join("    server 127.0.0.1:%d max_fails=1 fail_timeout=10s;" % p
                            for p in ports)
        for attempt in range(5):
            self.port = free_port()
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(dir=self.dir, servers=servers, port=self.port))
            self.proc = subprocess.Popen([nginx_binary(), "-p", self.dir, "-e",
                                          os.path.join(self.dir, "error.log"), "-c", conf,
                                          "-g", "daemon off;"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_until(lambda: self.proc.poll() is not None or self._listening(), 10):
                if self.proc.poll() is None:
                    return
        raise AssertionError("nginx did not start: " + open(os.path.join(self.dir,
                                                                          "error.log")).read())

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.5).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def nginx_binary():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                     else None)
