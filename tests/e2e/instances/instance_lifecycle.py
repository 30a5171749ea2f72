#!/usr/bin/python3
"""One web server instance from the package to its stop, as the manager runs it.

Unpacks dist/zelko.cab into a new instance folder (with blanks in its name),
starts dist/zelko with the manager's launch line split the Windows way, waits
for "success.log", checks the site, the status page and the pid files, adds a
user with zelko-user, then stops it the manager's way: "data/system.end",
wait until it is taken, SIGKILL the main process and every listed child, and
find the port closed. A second start on the same folder keeps the users and
ends cleanly on SIGTERM; a start on a taken port leaves "error.log".

usage: instance_lifecycle.py DIST_DIR     (inside scripts/isolate.sh)
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from zelko_e2e import free_port, http_get, port_open, proc_stat, wait_for

HOST = "127.0.1.1"  # this machine's own address, as the manager probes it


def split_windows(line):
    """Blanks separate, double quotes group and are removed."""
    words, word, in_word, quoted = [], "", False, False
    for c in line:
        if c == '"':
            quoted, in_word = not quoted, True
        elif c in " \t" and not quoted:
            if in_word:
                words.append(word)
            word, in_word = "", False
        else:
            word, in_word = word + c, True
    if in_word:
        words.append(word)
    return words


def port_answers(port):
    return port_open(HOST, port)


# Straight to the server, whatever proxy the environment names.
def get(port, path):
    status, body = http_get(port, path, HOST, timeout=5)
    return status, body.decode("utf-8")


def read_pids(path):
    with open(path, "rb") as f:
        return [int(line) for line in f.read().decode().splitlines() if line]


def parent_of(pid):
    return int(proc_stat(pid)[1])


class Instance:
    def __init__(self, dist, folder, work):
        self.dist, self.folder, self.work = dist, folder, work
        self.data = os.path.join(folder, "data")
        self.port = free_port("0.0.0.0")
        self.process = None

    def launch(self, port=None):
        port = port or self.port
        line = '%s/zelko -p %d -d %s -m "%s"' % (self.dist, port, self.folder, self.work)
        argv = split_windows(line)
        assert argv[-1] == self.work and " " in self.folder and self.folder not in argv, argv
        for name in ("success.log", "error.log"):
            if os.path.exists(os.path.join(self.work, name)):
                os.remove(os.path.join(self.work, name))
        self.process = subprocess.Popen(argv, cwd=self.work, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, start_new_session=True)
        return self.process

    def wait_started(self):
        success = os.path.join(self.work, "success.log")
        error = os.path.join(self.work, "error.log")
        wait_for(lambda: os.path.exists(success) or os.path.exists(error), "the start report", 30, 0.05)
        if os.path.exists(error):
            raise AssertionError("start failed: " + open(error).read())

    def kill_leftovers(self):
        for name in ("parent.pid", "child.pid"):
            try:
                for pid in read_pids(os.path.join(self.data, name)):
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def check_running(instance):
    port = instance.port
    assert port_answers(port), "the port does not answer"
    status, page = get(port, "/")
    assert status == 200 and "Zelko intranet server" in page, page
    status, css = get(port, "/style.css")
    assert status == 200 and "font-family" in css
    status, page = get(port, "/zelko-status")
    assert '<td id="folder">%s</td>' % instance.folder in page, page
    assert '<td id="port">%d</td>' % port in page, page
    assert "<li>sysop</li>" in page, page

    parent = read_pids(os.path.join(instance.data, "parent.pid"))
    children = read_pids(os.path.join(instance.data, "child.pid"))
    assert parent[0] == instance.process.pid, (parent, instance.process.pid)
    assert children and instance.process.pid not in children, children
    for child in children:
        os.kill(child, 0)
        assert parent_of(child) == parent[0], "child %d is not the main process's" % child
    return parent[0], children


def stop_like_the_manager(instance, parent, children):
    request = os.path.join(instance.data, "system.end")
    open(request, "w").close()
    wait_for(lambda: not os.path.exists(request), "the stop request to be taken", 5, 0.05)
    # Taken, and waiting to be terminated.
    assert instance.process.poll() is None
    os.kill(parent, signal.SIGKILL)
    for child in read_pids(os.path.join(instance.data, "child.pid")):
        os.kill(child, signal.SIGKILL)  # raises if the child has already vanished
    assert instance.process.wait(10) == -signal.SIGKILL
    wait_for(lambda: not port_answers(instance.port), "the port to close", 5, 0.05)
    # The manager never deletes the pid files; they stay for the next start.
    assert os.path.exists(os.path.join(instance.data, "parent.pid"))


def main(dist):
    root = tempfile.mkdtemp(prefix="zelko-e2e-")
    folder = os.path.join(root, "instances", "my zelko 1")
    work = os.path.join(root, "manager work")
    os.makedirs(folder)
    os.makedirs(work)
    instance = Instance(dist, folder, work)
    try:
        listing = subprocess.run(["cabextract", "-l", os.path.join(dist, "zelko.cab")],
                                 check=True, capture_output=True, text=True).stdout
        for member in ("www/index.html", "data/system/user.db", "data/email/"):
            assert member in listing, listing
        subprocess.run(["cabextract", "-q", "-d", folder, os.path.join(dist, "zelko.cab")], check=True)

        # First start: serve, add a user, stop the manager's way.
        instance.launch()
        instance.wait_started()
        parent, children = check_running(instance)
        subprocess.run([os.path.join(dist, "zelko-user"), "add", folder, "alice"], check=True)
        _, page = get(instance.port, "/zelko-status")
        assert "<li>alice</li>" in page and "<li>sysop</li>" in page, page
        stop_like_the_manager(instance, parent, children)

        # Second start on the same folder: the users stay; SIGTERM ends it cleanly.
        instance.launch()
        instance.wait_started()
        parent, children = check_running(instance)
        _, page = get(instance.port, "/zelko-status")
        assert "<li>alice</li>" in page, page
        instance.process.send_signal(signal.SIGTERM)
        assert instance.process.wait(15) == 0
        assert not port_answers(instance.port)
        for child in children:
            wait_for(lambda: not os.path.exists("/proc/%d" % child), "the worker to end", 5, 0.05)

        # A start on a port that something else holds: error.log, exit code 5.
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            process = instance.launch(taken)
            assert process.wait(30) == 5
            with open(os.path.join(work, "error.log")) as f:
                text = f.read()
            assert text == "Cannot serve on port %d: Address already in use" % taken, text
            assert not os.path.exists(os.path.join(work, "success.log"))
        print("instance lifecycle: ok")
        return 0
    finally:
        instance.kill_leftovers()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
