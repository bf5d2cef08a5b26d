#!/bin/sh
# Runs a command in a network namespace of its own with nothing but a loopback, where one can be made
# (as root): the application a test starts and the stand-ins it serves then have 127.0.0.1:11434 to
# themselves, so such tests can run side by side. Elsewhere the command runs as it is.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
