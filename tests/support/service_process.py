"""The service binary (VELKARO_TEST_BINARY) as a child process of a Python
test: started with the test's environment plus its own settings, its output
in a temporary file, its public port read from the line it logs once it
listens, and stopped with SIGTERM (killed after 40 s)."""
import os
import re
import signal
import subprocess
import tempfile
import time


class ServiceProcess:
    def __init__(self, env, log_prefix, start_timeout=20):
        self.log = tempfile.NamedTemporaryFile(prefix=log_prefix, suffix=".log", delete=False)
        self.proc = subprocess.Popen([os.environ["VELKARO_TEST_BINARY"]], env=env, cwd=tempfile.gettempdir(),
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.port = None
        deadline = time.time() + start_timeout
        while time.time() < deadline and self.port is None:
            m = re.search(r"\(port (\d+)\)", self.output())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.port is None:
            raise RuntimeError("the service did not start:\n" + self.output())

    def output(self):
        return open(self.log.name, encoding="utf-8", errors="replace").read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=40)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.unlink(self.log.name)
