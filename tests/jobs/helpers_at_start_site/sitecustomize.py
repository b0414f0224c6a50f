"""Loaded by the interpreters of a launcher run in a test of its start: the job's process (the one that the supervisor
gives its channel) starts a helper that sleeps ("helpers", its Popen), and a thread that starts another once the file
"later" is there; the thread's blocked signals are "thread_blocked"."""
import os

helpers, thread_blocked = [], None

if "ZORVANE_VEQ_LAUNCHER_CHANNEL" in os.environ and "ORVANTA_TEST_HELPERS" in os.environ:
    import signal
    import subprocess
    import threading
    import time

    def _start_later():
        global thread_blocked

        thread_blocked = sorted(signal.pthread_sigmask(signal.SIG_BLOCK, ()))
        while not os.path.exists("later"):
            time.sleep(0.01)
        helpers.append(subprocess.Popen(["sleep", "600"]))

    helpers.append(subprocess.Popen(["sleep", "600"]))
    threading.Thread(target=_start_later, daemon=True).start()
