"""The run's processes as the supervisor keeps them: the job's process that it starts, the pipes that come from it, the
reaping of every child (each orphan of the run becomes one, as the supervisor is a child subreaper) and the end of
those that are left."""
import contextlib
import os
import signal
import socket
import sys
import time

from zorvane_veq_utils.joblib.launcher._channel import CREDENTIALS, Lines, Senders, channel, sender_of
from zorvane_veq_utils.joblib.launcher._host import host_variables, job_command
from zorvane_veq_utils.joblib.launcher._processes import CHANNEL_VARIABLE, _children, _subreaper
from zorvane_veq_utils.joblib.launcher._stop import STOP_SIGNALS

# A line of the job's output longer than this is copied in parts.
LONGEST_LINE = 64 << 20


class Processes:
    """The job's process (`pid`, its wait status once ended), what it writes (`readers`: descriptor to the Lines of a
    pipe and the target that they are copied to, or to the channel's Senders and None) and the pipe that asks it
    (`ask`), and the datagram socket on which its signals' C-level handler writes each signal's number (`woken`; the
    kernel marks each datagram with its writer)."""

    def __init__(self):
        self.pid = self.ended = self.ask = self.woken = None
        # Whether the job's process has taken its signals (it says so once its handlers stand).
        self.ready = False
        self.readers = {}
        # A host's own children (main() called in its process) are not the run's.
        self.others = set()
        self._subreaper = None

    def start(self, argv, cut):
        """Starts the job's process with the command line `argv`; `cut(buffer, longest)` says where a line too long
        for one part is cut."""
        self._subreaper = _subreaper(True)
        self.others = set(_children())
        out, err, asked = os.pipe(), os.pipe(), os.pipe()
        senders, sending = channel()
        # Datagrams marked with their writer: a child that the job forks holds the other end, and a signal can reach
        # it before it has given its signals back.
        woken, waking = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        woken.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        woken.setblocking(False)
        for descriptor in (sending.fileno(), asked[0], waking.fileno()):
            os.set_inheritable(descriptor, True)
        descriptors = f"{sending.fileno()},{asked[0]},{os.getpid()},{waking.fileno()}"
        environment = dict(os.environ, **{CHANNEL_VARIABLE: descriptors}, **host_variables())
        # The stop signals are blocked from the process's first moment until its handlers stand, before any start-up
        # code runs (it unblocks them then): a stop while its interpreter starts is the run's, never the signal's
        # default. What else this thread has blocked, it inherits, as without the launcher.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, ()) | set(STOP_SIGNALS)
        try:
            self.pid = os.posix_spawn(sys.executable, [*job_command(), *argv],
                                      environment, setsigmask=mask,
                                      file_actions=[(os.POSIX_SPAWN_DUP2, out[1], 1), (os.POSIX_SPAWN_DUP2, err[1], 2)])
        finally:
            sending.close()
            waking.close()
            for descriptor in (out[1], err[1], asked[0]):
                os.close(descriptor)
        self.ask, self.woken = asked[1], woken
        for (descriptor, _), target in ((out, 1), (err, 2)):
            os.set_blocking(descriptor, False)
            self.readers[descriptor] = (Lines(descriptor, LONGEST_LINE, cut), target)
        self.readers[senders.fileno()] = (Senders(senders), None)

    def asking(self, number, hand_on=True):
        with contextlib.suppress(OSError):
            # The job's process hands it on (unless it came to it) and says who holds it.
            os.write(self.ask, b"%s%d\n" % (b"" if hand_on else b"?", number))

    def signals_of_the_job(self):
        """The numbers of the signals that came to the job's process since the last look, as its C-level handler wrote
        them (at once, whatever its main thread holds); what a child of the job's wrote is its own."""
        came = b""
        while True:
            try:
                data, ancillary, _, _ = self.woken.recvmsg(256, socket.CMSG_SPACE(CREDENTIALS.size))
            except BlockingIOError:
                return came
            except OSError:
                # Its writers have gone.
                self.woken.close()
                self.woken = None
                return came
            if sender_of(ancillary) == self.pid:
                came += data

    def waiting_stops(self, heeded=()):
        """The stop signals that wait in the job's process, blocked (its interpreter starts, before its handlers stand:
        nothing else can tell of them then), but for those that it ignores, unless the supervisor heeds them
        (`heeded`): the kernel keeps a blocked signal whatever its disposition, and one that start-up code ignores as it
        blocks it reaches the launcher's handler once the code has returned, while one that the launcher was started
        ignoring stays ignored there too."""
        masks = {}
        with contextlib.suppress(OSError, ValueError):
            with open(f"/proc/{self.pid}/status") as status:
                for line in status:
                    name, _, value = line.partition(":")
                    if name in ("SigPnd", "ShdPnd", "SigBlk", "SigIgn"):
                        masks[name] = int(value, 16)
        if len(masks) < 4:
            return []
        ignored = masks["SigIgn"] & ~sum(1 << (number - 1) for number in heeded)
        waiting = (masks["SigPnd"] | masks["ShdPnd"]) & masks["SigBlk"] & ~ignored
        return [number for number in STOP_SIGNALS if waiting >> (number - 1) & 1]

    def signal_job(self, number):
        with contextlib.suppress(OSError):
            os.kill(self.pid, number)

    def reap(self, pid=-1):
        """Reaps `pid`, or every child that has ended (unless a host's own children may be among them); True when the
        job's process was among them (its wait status is `ended`)."""
        if pid == -1 and self.others:
            pid = self.pid
        with contextlib.suppress(ChildProcessError):
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == 0:
                    return False
                if done == self.pid:
                    self.ended = status
                    return True
                if pid != -1:
                    return False
        return False

    def end_the_rest(self, grace, reaped, pump):
        """Every process of the run left (the job's process first, while it lives): SIGTERM, then SIGKILL after
        `grace` seconds. Only this process's children are signalled, which it has not reaped, so that no pid is
        reused; the children of one that ends become its children in turn. `reaped()` is called when the job's process
        is reaped; `pump(seconds)` copies what comes meanwhile."""
        terminate_until = time.monotonic() + grace
        sent = {}
        while True:
            children = {pid: ended for pid, ended in _children().items() if pid not in self.others}
            if not children:
                # Only a scan after the last reap: one /proc scan may read a child's parent before it was reaped.
                return
            for pid in [pid for pid, ended in children.items() if ended]:
                if self.reap(pid):
                    reaped()
            alive = [pid for pid, ended in children.items() if not ended]
            number = signal.SIGTERM if time.monotonic() < terminate_until else signal.SIGKILL
            for pid in alive:
                if sent.get(pid) != number:
                    with contextlib.suppress(OSError):
                        os.kill(pid, number)
                    sent[pid] = number
            pump(0.02 if alive else 0)

    def close(self):
        if self._subreaper is not None:
            _subreaper(self._subreaper)
        if self.ask is not None:
            os.close(self.ask)
        if self.woken is not None:
            self.woken.close()
        for lines, _ in self.readers.values():
            lines.close()
        self.ask, self.woken, self.readers = None, None, {}
