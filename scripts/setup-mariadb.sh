#!/usr/bin/env bash
# Installs Debian's MariaDB server programs, which the SQL tests start as a
# private server of their own (temporary data directory and socket, no TCP
# port).  Does nothing where they are already installed.  Needs root.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ -x /usr/sbin/mariadbd ] && command -v mariadb-install-db >/dev/null 2>&1; then
    exit 0
fi

# The package's own service is not wanted: keep apt from starting it where no
# policy says otherwise.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ "$(id -u)" = 0 ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi; }
trap cleanup EXIT

apt_install mariadb-server
