"""SIGKILL at random moments of trainings, optimisations and deployments leaves every file whole
(bench/crash/run.sh does the same a hundred times)."""
import os
import signal
import subprocess
import sys
import time

import crash_driver


def test_random_kills_leave_every_file_whole_and_every_key_served(tmp_path):
    result = crash_driver.run(10, seed=16, workdir=tmp_path)
    assert result["problems"] == []
    # Temporary copies of interrupted writes are removed when the server starts again.
    assert result["temporaries_left"] == []


def _servers_in(folder):
    """Process ids whose working directory is `folder`."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd") == str(folder):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def test_driver_stopped_midway_stops_its_server_and_removes_its_folder(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    driver = subprocess.Popen([sys.executable, crash_driver.__file__, "1"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline, pids = time.monotonic() + 30, []
        while not pids and time.monotonic() < deadline:
            folders = list(tmp_path.glob("avlo-crash-*"))
            pids = _servers_in(folders[0]) if folders else []
            time.sleep(0.05)
        assert pids, "the driver started no server"
        driver.send_signal(signal.SIGTERM)
        assert driver.wait(timeout=30) != 0
    finally:
        if driver.poll() is None:
            driver.kill()
            driver.wait()
    for pid in pids:
        assert not os.path.exists(f"/proc/{pid}"), f"server {pid} still runs"
    assert list(tmp_path.glob("avlo-crash-*")) == []
