#!/usr/bin/python3
"""An FTP server for the tests, on pyftpdlib.

Serves one root directory on 127.0.0.1 and a port chosen by the kernel, which
it prints as "PORT <n>" on standard output once it listens. Anonymous logins
and one user with a password share the root, with every permission.

Every command received goes to the command log, one "VERB argument" line each
(the password masked), written before the command is answered, so a client
that has its answer finds the command in the log.

Behaviour options, for the faults a client has to survive:
  --refuse-passive    PASV and EPSV are answered 502 (only active mode works)
  --list-order FILE   LIST gives the names in FILE (one a line) first, in that
                      order, then the others sorted (pyftpdlib sorts them all)
  --list-text FILE    LIST sends the bytes of FILE as they are, whatever the
                      directory holds
  --fail-size         SIZE is answered 502, as by a server without it
  --stall             RETR and LIST open the data connection and send nothing
The list files are read at each LIST, so a test may change them between
transfers.
"""

import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

PERMISSIONS = "elradfmwMT"


class _Unsorted(list):
    # pyftpdlib sorts what listdir returns; this list keeps its order.
    def sort(self, *args, **kwargs):
        pass


def make_filesystem(options):
    class PeerFS(AbstractedFS):
        def listdir(self, path):
            names = super().listdir(path)
            if not options.list_order or not os.path.exists(options.list_order):
                return names
            with open(options.list_order, encoding="utf-8") as f:
                wanted = [line.rstrip("\n") for line in f if line.rstrip("\n")]
            first = [name for name in wanted if name in names]
            rest = sorted(name for name in names if name not in first)
            return _Unsorted(first + rest)

    return PeerFS


def make_handler(options, log):
    class PeerHandler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            shown = "PASS ***" if cmd == "PASS" else line
            log.write(shown + "\n")
            log.flush()
            return super().pre_process_command(line, cmd, arg)

        def ftp_PASV(self, line):
            if options.refuse_passive:
                return self.respond("502 Passive mode refused here.")
            return super().ftp_PASV(line)

        def ftp_EPSV(self, line):
            if options.refuse_passive:
                return self.respond("502 Passive mode refused here.")
            return super().ftp_EPSV(line)

        def ftp_SIZE(self, path):
            if options.fail_size:
                return self.respond("502 SIZE not implemented here.")
            return super().ftp_SIZE(path)

        def ftp_LIST(self, path):
            if options.list_text and os.path.exists(options.list_text):
                with open(options.list_text, "rb") as f:
                    text = f.read()
                self.push_dtp_data(text, isproducer=False, cmd="LIST")
                return path
            return super().ftp_LIST(path)

        def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
            if options.stall and cmd in ("RETR", "LIST", "NLST"):
                if file is not None:
                    file.close()
                if self.data_channel is not None:
                    self.respond("125 Data connection already open. Transfer starting.")
                else:
                    self.respond("150 File status okay. About to open data connection.")
                return
            return super().push_dtp_data(data, isproducer, file, cmd)

    handler = PeerHandler
    handler.abstracted_fs = make_filesystem(options)
    handler.permit_privileged_ports = False
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(options.root, perm=PERMISSIONS)
    if options.user:
        authorizer.add_user(options.user, options.password, options.root, perm=PERMISSIONS)
    handler.authorizer = authorizer
    return handler


def main():
    parser = argparse.ArgumentParser(description="FTP peer for the tests")
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True, help="the command log")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--refuse-passive", action="store_true")
    parser.add_argument("--list-order", default="")
    parser.add_argument("--list-text", default="")
    parser.add_argument("--fail-size", action="store_true")
    parser.add_argument("--stall", action="store_true")
    options = parser.parse_args()

    logging.basicConfig(stream=sys.stderr, level=logging.INFO)
    log = open(options.log, "a", encoding="utf-8", errors="replace")
    server = FTPServer(("127.0.0.1", 0), make_handler(options, log))
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(timeout=0.5, handle_exit=True)


if __name__ == "__main__":
    main()
