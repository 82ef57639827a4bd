#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal, answers its confirmation question, and reports what it wrote.

    pty_answer.py ANSWER PROGRAM [ARG...]

Waits (at most 60 s) for "Send this order? [y/N] " in the program's output, types ANSWER and a newline,
then reads to the end. Writes the whole transcript to standard output and exits with the program's exit
status (3 when the question never came, 4 when the program outlived the limit).
"""

import os
import pty
import select
import sys
import time

QUESTION = b"Send this order? [y/N] "


def main():
    answer, argv = sys.argv[1].encode(), sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    transcript = b""
    answered = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the program has ended and closed the terminal
            break
        if not chunk:
            break
        transcript += chunk
        if not answered and transcript.endswith(QUESTION):
            os.write(fd, answer + b"\n")
            answered = True
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.stdout.buffer.write(transcript)
        return 4
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(transcript)
    if not answered:
        return 3
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
