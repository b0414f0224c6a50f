"""The supervisor's writer of the run's output: the status file, the log and the run's standard output and error. Each
is a target of its own, written by a thread of its own from what the supervisor queues, so that a reader that stops
reading (a pager at its prompt, a terminal paused with Ctrl-S, a log shipper that stalls, a named pipe that nobody has
opened yet) holds neither the supervisor's loop nor the other targets. A target is written as its reader takes; once
the reader has taken nothing for _WRITE_SECONDS while lines waited for it, or beyond _QUEUE_LIMIT, what comes is
dropped and counted (for the status file, what waits gives way to what comes, so that the run's last status is the one
kept). What is still queued when the run ends is counted too: every line that a target did not get is in the count,
said once at the run's end, within the run's bound, in the log or on standard error."""
import collections
import errno
import os
import select
import signal
import stat
import threading
import time

from zorvane_veq_utils.joblib.launcher._processes import _usable
from zorvane_veq_utils.joblib.launcher._stop import STOP_SIGNALS
from zorvane_veq_utils.joblib.launcher._texts import many

# A target whose reader has taken nothing for this long while lines waited for it is full: what comes meanwhile is
# dropped.
_WRITE_SECONDS = 2.0
# What a slow target may have queued; beyond it, lines are dropped.
_QUEUE_LIMIT = 256 << 20
# What the writer of a target joins into one write.
_JOINED = 1 << 20
# How long the start waits for the log's and the status file's open (its error fails the start, as a bad path does);
# one that takes longer goes on in its writer.
_OPEN_SECONDS = 0.5
# How often a writer that waits for its reader, or for a named pipe's reader to open it, looks again.
_LOOK_SECONDS = 0.05
# What the counts keep of the time that the run's end gives the output: one line each, which a file takes at once and
# a reader that keeps taking at its next read.
_SAY_SECONDS = 1.0
_WHAT = {1: "standard output", 2: "standard error"}
_FILE_FLAGS = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_NOCTTY


def _of_its_own(descriptor):
    """A description of its own of the pipe or the terminal that `descriptor` writes to, which never blocks (the
    inherited one is shared with the processes that started the launcher: its flags are not this process's to
    change); None for anything else, or when it cannot be opened (a pipe whose reader has gone)."""
    mode = os.fstat(descriptor).st_mode
    if stat.S_ISFIFO(mode) or (stat.S_ISCHR(mode) and os.isatty(descriptor)):
        try:
            return os.open(f"/proc/self/fd/{descriptor}", os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        except OSError:
            return None
    return None


class _Target:
    """One target and the thread that writes what is queued for it, in order: `descriptor`, or the file `path`, which
    the thread opens (a named pipe is opened again until a reader comes, and again when its reader goes). A descriptor
    that never blocks is written under the lock, so that a line counts as written exactly when its end has reached the
    target, and nothing reaches it once it is closing or cut. `newest_last`: when lines must be dropped, those that
    wait give way to the one that comes (the status file's last line is the run's last status)."""

    def __init__(self, what, refused, descriptor=None, path=None, newest_last=False):
        self.what, self._refused, self.path, self._newest_last = what, refused, path, newest_last
        self.descriptor = self.own = None
        self.regular, self._nonblocking, self._poll = False, False, None
        # The first open's outcome: whether it was tried, and its error; whether the start has looked at it.
        self.tried, self.error, self._looked = path is None, None, False
        # Lines dropped, and why the first were.
        self.dropped, self.reason = 0, None
        # What waits: the queue, and the bytes and lines not written yet (those of the write under way included).
        self._queue, self.pending, self._lines = collections.deque(), 0, 0
        # Since when its reader has taken nothing while lines waited (its last take, or the moment lines came).
        self._since = None
        # How often what it had not written was cut (a write under way gives up the rest of its data); whether the last
        # write ended within a line, and whether a cut left that line so (what comes next starts a line of its own).
        self._cuts, self._within_line, self._line_open = 0, False, False
        # For a file that the launcher opened: where the line that its last write left without its end begins, and
        # where that write ended (a write that the file takes in part is cut back to the line before it); and where
        # the rest of a write that was refused goes on, past the line that it cut off.
        self._line_start = self._resume_at = None
        # Whether it takes nothing more and what it did not write is counted; whether its thread has left; whether
        # nothing goes there (its open was refused).
        self._closing = self._counted = self._left = self._gone = False
        self._changed = threading.Condition()
        self._thread = None
        if descriptor is not None:
            self._describe(descriptor, _of_its_own(descriptor))

    def _describe(self, descriptor, own):
        mode = os.fstat(descriptor).st_mode
        self.regular = stat.S_ISREG(mode) or stat.S_ISBLK(mode)
        self.descriptor, self.own = (descriptor, None) if own is None else (own, own)
        # (A file's write waits for its disk whatever the flag says: it is written outside the lock.)
        self._nonblocking = not self.regular and not os.get_blocking(self.descriptor)
        self._poll = None
        if not self.regular:
            self._poll = select.poll()
            self._poll.register(self.descriptor, select.POLLOUT)

    def start(self):
        # The thread never takes a signal of the run's: they all wake the loop in the main thread.
        self._thread = threading.Thread(target=self._run, daemon=True, name=f"launcher-{self.what}")
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, (*STOP_SIGNALS, signal.SIGCHLD))
        try:
            self._thread.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def _full(self, now):
        return self.pending > 0 and (now - self._since > _WRITE_SECONDS or self.pending > _QUEUE_LIMIT)

    def _drop(self, lines, reason):
        if lines:
            self.dropped += lines
            self.reason = self.reason or reason

    def _reason(self, now):
        return "held" if self.pending > _QUEUE_LIMIT else "stalled" if self._full(now) else "ended"

    def put(self, data):
        with self._changed:
            if self._gone:
                return
            if self._line_open:
                data, self._line_open = b"\n" + data, False
            lines = data.count(b"\n")
            now = time.monotonic()
            if self._closing or self._full(now) and not self._newest_last:
                self._drop(lines, "ended" if self._closing else self._reason(now))
                return
            if self._full(now):
                # What waits gives way (not what is being written: its line may be taken in part already).
                waiting = sum(part.count(b"\n") for part in self._queue)
                self._drop(waiting, self._reason(now))
                self.pending -= sum(map(len, self._queue))
                self._lines -= waiting
                self._queue.clear()
            if not self.pending:
                self._since = now
            self._queue.append(data)
            self.pending += len(data)
            self._lines += lines
            if self._thread is None:
                self.start()
            self._changed.notify()

    # The writer's thread.

    def _run(self):
        try:
            while (self.path is None or self._open()) and self._write():
                # A named pipe whose reader has gone: opened again (once closing, the run's end closes it).
                with self._changed:
                    if self._closing:
                        return
                    os.close(self.own)
                    self.descriptor = self.own = None
        finally:
            with self._changed:
                self._left = True
                self._changed.notify_all()

    def _open(self):
        """Opens the file; False when it takes nothing more (closing, or its open refused)."""
        while True:
            try:
                descriptor = os.open(self.path, _FILE_FLAGS, 0o666)
            except OSError as error:
                with self._changed:
                    # What the start has not looked at yet, it says; the rest, this thread.
                    said_here = self._looked
                    if not self.tried:
                        self.tried, self.error = True, error
                    self._changed.notify_all()
                    if error.errno == errno.ENXIO and not self._closing:
                        # A named pipe without a reader: its lines wait as for a stalled reader.
                        self._changed.wait(_LOOK_SECONDS)
                        continue
                    if error.errno != errno.ENXIO:
                        # Its folder has gone, no permission: nothing goes there.
                        self._gone = True
                        self._drop(self._lines, "refused")
                        self.pending = self._lines = 0
                        self._queue.clear()
                if said_here and error.errno != errno.ENXIO:
                    self._refused(self, error)
                return False
            with self._changed:
                self.tried = True
                self._changed.notify_all()
                if self._closing:
                    os.close(descriptor)
                    return False
                self._describe(descriptor, descriptor)
                return True

    def _write(self):
        """Writes what comes until the target is closing (False), or until a named pipe's reader has gone (True)."""
        while True:
            with self._changed:
                while not self._queue and not self._closing:
                    self._changed.wait()
                if self._closing:
                    return False
                parts, size, cuts = [], 0, self._cuts
                while self._queue and (not parts or size + len(self._queue[0]) <= _JOINED):
                    parts.append(self._queue.popleft())
                    size += len(parts[-1])
            data = parts[0] if len(parts) == 1 else b"".join(parts)
            written = self._write_out(data, cuts)
            if written is not None:
                with self._changed:
                    if self._closing:
                        return False
                    if self._cuts != cuts:
                        # Cut meanwhile: the rest was counted.
                        return True
                    # Its reader went, and a named pipe gets another: the rest waits for it, first.
                    self._queue.appendleft(data[written:])
                return True

    def _write_out(self, data, cuts):
        """Writes `data` as its reader takes it; None when all was written or counted (closing, or cut since the cut
        `cuts`), else how much was before a named pipe's reader went."""
        view, done = memoryview(data), 0
        # One that may block writes what a pipe takes whole once it is writable, so that a write waits only in a race
        # with another writer of it; a file's write waits for nobody.
        limit = None if self.regular or self._nonblocking else select.PIPE_BUF
        while done < len(data):
            if not self._nonblocking and self._poll is not None and not self._poll.poll(_LOOK_SECONDS * 1000):
                with self._changed:
                    if self._closing or self._cuts != cuts:
                        return None
                continue
            if self._nonblocking:
                with self._changed:
                    if self._closing or self._cuts != cuts:
                        return None
                    written, error = _attempt(self.descriptor, view, done, limit)
                    reopen = self._took(data, done, written, error)
            else:
                written, error = _attempt(self.descriptor, view, done, limit)
                with self._changed:
                    if self._cuts != cuts:
                        # Cut while it wrote (to a file, a socket): counted already, though it reached the target.
                        self._took_part(data, done, written)
                        return None
                    reopen = self._took(data, done, written, error)
                    if self._closing:
                        return None
            if reopen:
                return done
            if error is not None:
                if self.path is not None:
                    self._refused(self, error)
                if self._resume_at is None:
                    return None
                done, self._resume_at = self._resume_at, None
                continue
            done += written
            if not written and self._nonblocking:
                self._poll.poll(_LOOK_SECONDS * 1000)
        return None

    def _took_part(self, data, done, written):
        if written:
            self._within_line = data[done + written - 1] != ord("\n")
            if self.path is not None and self.regular:
                self._line_start = self._start_of_the_line(data, done, written) if self._within_line else None

    def _start_of_the_line(self, data, done, written):
        """Where the line that a write left without its end begins in the file, and where that write ended: looked up
        only then (a file takes a write in part when its disk fills), at the file's end, as it is opened to append."""
        try:
            end = os.lseek(self.descriptor, 0, os.SEEK_CUR)
        except OSError:
            return None
        newline = data.rfind(b"\n", done, done + written)
        if newline >= 0:
            return end - (done + written - newline - 1), end
        # The line began in an earlier write, or with this one.
        return (end - written if self._line_start is None else self._line_start[0]), end

    def _cut_back(self):
        """A line that the file took in part (its disk filled, a quota) is cut off, so that every line of the file is
        whole: the file ends with the line before it again, unless another writer has appended since (a worker that
        writes the status file itself), whose lines are not the launcher's to cut."""
        start, end = self._line_start
        self._line_start = None
        try:
            if os.fstat(self.descriptor).st_size == end:
                os.ftruncate(self.descriptor, start)
                self._within_line = False
                return True
        except OSError:
            pass
        return False

    def _took(self, data, done, written, error):
        """Counts a write (under the lock); True when a named pipe's reader has gone, so that the rest waits for
        another."""
        self._took_part(data, done, written)
        if self._counted:
            # Counted as dropped already: the run ended while this write to a file waited.
            return False
        if error is not None:
            if (self.path is not None and error.errno == errno.EPIPE and not self._closing
                    and stat.S_ISFIFO(os.fstat(self.descriptor).st_mode)):
                return True
            end = len(data)
            if self._line_start is not None and self._cut_back():
                # Only the line cut off is lost: the space that it took may take the lines after it.
                end = data.find(b"\n", done) + 1 or end
                self._resume_at = end if end < len(data) else None
            lines = data.count(b"\n", done, end)
            self.pending -= end - done
            self._lines -= lines
            self._drop(lines, "refused")
        elif written:
            self.pending -= written
            self._lines -= data.count(b"\n", done, done + written)
            self._since = time.monotonic()
            self._changed.notify_all()
        return False

    # The run's end.

    def opening(self, until):
        """Waits until `until` at most for the first open: whether it was tried, and its error."""
        with self._changed:
            while not self.tried and time.monotonic() < until:
                self._changed.wait(until - time.monotonic())
            self._looked = True
            return self.tried, self.error

    def drain(self, until, cut):
        """Waits until what is queued is written, the target is full, `until`, or `cut()`."""
        with self._changed:
            while self.pending:
                now = time.monotonic()
                if now >= until or self._full(now) or cut():
                    break
                self._changed.wait(min(_LOOK_SECONDS, until - now))

    def ends_with(self, data):
        """Whether the file ends with `data` once all that was queued is written; True for what cannot be read back (a
        pipe) or still waits."""
        with self._changed:
            if not self.regular or self.own is None or self.pending:
                return True
            try:
                # Read through a descriptor of its own: the writer's is for appending only.
                reader = os.open(f"/proc/self/fd/{self.own}", os.O_RDONLY | os.O_NONBLOCK)
            except OSError:
                return True
        try:
            size = os.fstat(reader).st_size
            return size >= len(data) and os.pread(reader, len(data), size - len(data)) == data
        except OSError:
            return True
        finally:
            os.close(reader)

    def cut(self):
        """Drops and counts what it has not written, the rest of the line under way too; its writer goes on with what
        comes next, on a line of its own."""
        with self._changed:
            if self._closing or not self.pending:
                return
            self._drop(self._lines, self._reason(time.monotonic()))
            self.pending = self._lines = 0
            self._queue.clear()
            self._cuts += 1
            self._line_open = self._within_line
            self._changed.notify_all()

    def stop(self, until):
        """Takes nothing more and counts what it did not write; a writer that may be in a blocking write (to a file) is
        waited for until `until` at most. True when its descriptor may be closed (one that stays blocked keeps it: no
        other file may take its number)."""
        with self._changed:
            if not self._closing:
                reason = self._reason(time.monotonic())
                self._closing = True
                self._changed.notify_all()
                while not self._nonblocking and self._thread is not None and not self._left:
                    if time.monotonic() >= until:
                        break
                    self._changed.wait(until - time.monotonic())
                self._drop(self._lines, reason)
                self.pending = self._lines = 0
                self._queue.clear()
                self._counted = True
            # A write that never blocks is made under the lock, after a look at whether the target is closing.
            return self._nonblocking or self._thread is None or self._left


def _error_text(error):
    # Without the file's name, which the message says before it.
    return f"[Errno {error.errno}] {error.strerror}" if error.strerror else str(error)


def _attempt(descriptor, view, done, limit):
    """One write of what is left of `view` from `done` (`limit` bytes at most): how much it wrote, and its error."""
    try:
        return os.write(descriptor, view[done:] if limit is None else view[done:done + limit]), None
    except BlockingIOError:
        return 0, None
    except OSError as error:
        return 0, error


class Output:
    """The run's output as the supervisor writes it: whole lines, queued at once."""

    # (What "{them}" stands for: the line, or the lines.)
    _REASONS = {"stalled": f"it did not take {{them}} for {_WRITE_SECONDS:g} s",
                "held": f"it held {_QUEUE_LIMIT >> 20} MB that it had not taken",
                "ended": "the run ended before it took {them}",
                "refused": "it refused {them}"}

    def __init__(self, options, redact, record):
        self.options, self._redact, self._record = options, redact, record
        self._unwritable = set()
        self._lock = threading.Lock()
        self.usable = {descriptor: _usable(descriptor) for descriptor in (0, 1, 2)}
        self._status = self._log = None
        # Standard output's and standard error's targets: one for both when they are the same file, so that no write
        # of one cuts into a line of the other's.
        self._standard = {}

    def open(self):
        """Opens the status file and the log in their writers. Their open's error fails the start (a missing folder, a
        place that refuses it, a folder's path); a named pipe that nobody reads yet, or an open that takes longer, is
        said, and its lines wait for it as for a stalled reader."""
        files = [_Target(what, self._refused, path=path, newest_last=what == "status file") for what, path in
                 (("status file", self.options.status_file), ("log", self.options.log_file)) if path]
        for target in files:
            target.start()
        until = time.monotonic() + _OPEN_SECONDS
        waiting, refused = [], []
        for target in files:
            tried, error = target.opening(until)
            if error is not None and error.errno != errno.ENXIO:
                # The other file takes the start's failure.
                refused.append((target.what, error))
                continue
            if target.what == "log":
                self._log = target
            else:
                self._status = target
            if error is not None or not tried:
                why = _error_text(error) if tried else f"its open has waited {_OPEN_SECONDS:g} s"
                waiting.append((target.what, why))
        if refused:
            # The start's failure (the first file's error) is the launcher's record, in the log that opened or on
            # standard error; standard error names each other file, and that one too when the log takes the record.
            for what, error in refused[0 if self._log is not None else 1:]:
                self.write(2, self._redact(f"zorvane_veq_utils.launcher: the {what} {self._path(what)} cannot be "
                                           f"opened ({_error_text(error)}): the job does not start\n")
                           .encode("utf-8", "replace"))
            raise refused[0][1]
        for what, why in waiting:
            self._say(what, f"cannot be opened yet ({why}): its lines are written once it can be, and dropped and "
                            f"counted while it takes none for {_WRITE_SECONDS:g} s")

    def _path(self, what):
        return self.options.log_file if what == "log" else self.options.status_file

    def _standard_target(self, descriptor):
        with self._lock:
            target = self._standard.get(descriptor)
            if target is None:
                other = self._standard.get(3 - descriptor)
                if other is not None and os.path.samestat(os.fstat(descriptor), os.fstat(3 - descriptor)):
                    target = other
                    target.what = f"{_WHAT[1]} and {_WHAT[2]}"
                else:
                    target = _Target(_WHAT[descriptor], self._refused, descriptor=descriptor)
                self._standard[descriptor] = target
            return target

    def write(self, descriptor, data):
        if self.usable.get(descriptor, True):
            self._standard_target(descriptor).put(data)

    def _refused(self, target, error):
        # A writer's thread says that its file refuses its open or its writes, on the others.
        self._say(target.what, f"cannot be {'opened' if target.descriptor is None else 'written'} "
                               f"({_error_text(error)})")

    def _say(self, what, text):
        """Says once on standard error (and in the log, for the status file) what the log or the status file does not
        do; the run goes on."""
        with self._lock:
            if what in self._unwritable:
                return
            self._unwritable.add(what)
        path = self._path(what)
        line = f"zorvane_veq_utils.launcher: the {what} {path} {text}; the run goes on\n"
        self.write(2, self._redact(line).encode("utf-8", "replace"))
        if what != "log" and self._log is not None:
            self.log_text(self._record(f"The {what} {path} {text}"))

    def cannot_write(self, what, error):
        """Says once on standard error that the log or the status file refuses writes; the run goes on."""
        self._say(what, f"cannot be written ({error})")

    def log_text(self, text):
        """A log record (formatted and redacted already), to the log file or to standard error."""
        data = (text + "\n").encode("utf-8", "replace")
        if self._log is None:
            self.write(2, data)
        else:
            self._log.put(data)

    def status_text(self, text):
        if self._status is not None:
            self._status.put(text.encode("utf-8", "replace"))

    def copy(self, target, text):
        """A line of the run's output, redacted, as a line of its own."""
        text = self._redact(text)
        self.write(target, (text if text.endswith("\n") else text + "\n").encode("utf-8", "replace"))

    def close(self, until, cut=None, last_status=None, code=None):
        """Writes what is queued while its reader takes it, until shortly before `until` (the time that the counts need
        is kept) or until `cut()` says so; then drops and counts what each target did not take, says the counts, and
        writes them until `until` at most; closes the descriptors whose writers are done. A status file that does not
        end with `last_status` then (another process appended to it) gets it again. Returns the run's exit code, `code`
        unless lines to the status file were lost: then a success is 1 (a scheduler that reads the file would find a
        success without its statuses), and standard error says so."""
        now = time.monotonic()
        counts_at = until - min(_SAY_SECONDS, max(0.0, until - now) / 2)
        was_cut = []

        def ended():
            if not was_cut and cut is not None and cut():
                was_cut.append(True)
            return bool(was_cut)

        targets = self._targets()
        for target in targets:
            target.drain(counts_at, ended)
        took_all = {target: not target.pending for target in targets}
        for target in targets:
            target.cut()
        dropped = [target for target in targets if target.dropped]
        if dropped:
            self._say_counts(dropped, took_all)
        if last_status is not None and self._status is not None:
            data = last_status.encode("utf-8", "replace")
            if not self._status.ends_with(data):
                self._status.put(data)
        if was_cut:
            # A stop signal ends the wait for the readers; the counts keep their time.
            until = min(until, time.monotonic() + _SAY_SECONDS)
        # (A run's end that is late already still gives them a moment.)
        until = max(until, time.monotonic() + 2 * _LOOK_SECONDS)
        if self._status is not None and self.usable[2]:
            # Where a loss of statuses is said: written and closed with the rest.
            self._standard_target(2)
        for target in self._targets():
            target.drain(until, lambda: False)
            if target.stop(until) and target.own is not None:
                os.close(target.own)
            if target is self._status and target.dropped:
                # Counted whole once it is stopped, and said before standard error is.
                code = 1 if code == 0 else code
                self._say_lost(target, code)
        return code

    def _say_lost(self, target, code):
        one = target.dropped == 1
        self.write(2, self._redact(
            f"zorvane_veq_utils.launcher: {many(target.dropped, 'line')} to the status file {self._path(target.what)} "
            f"{'was' if one else 'were'} lost: {self._REASONS[target.reason].format(them='it' if one else 'them')}"
            + ("" if code is None else f"; the run exits with {code}") + "\n").encode("utf-8", "replace"))

    def _say_counts(self, dropped, took_all):
        """Says each count once: in the log, or on standard error when the log is what did not take it (or did not
        take all that it had); on the target itself, after what it took, when nothing else can say it (standard error
        without a log file, where its reader gets it if it takes again before the run's bound)."""
        sayers = [target for target in (self._log, self._standard_target(2) if self.usable[2] else None)
                  if target is not None]
        sayers.sort(key=lambda sayer: bool(sayer.dropped) or not took_all.get(sayer, True))
        for target in dropped:
            sayer = next((sayer for sayer in sayers if sayer is not target), target if target in sayers else None)
            if sayer is not None:
                one = target.dropped == 1
                text = (f"{many(target.dropped, 'line')} to the run's {target.what} {'was' if one else 'were'} "
                        f"dropped: {self._REASONS[target.reason].format(them='it' if one else 'them')}")
                sayer.put((self._record(text) + "\n").encode("utf-8", "replace"))

    def _targets(self):
        return list(dict.fromkeys(target for target in (self._status, self._log, *self._standard.values())
                                  if target is not None))
