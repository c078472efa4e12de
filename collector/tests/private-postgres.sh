#!/usr/bin/env bash
# A private PostgreSQL server for the collector's tests and benchmark, the one way they all
# start one: a cluster in the given folder (made on the first start), reachable only through
# the Unix socket in that folder, on port 5432 (which then only names the socket). As root the
# server runs as the "postgres" user, since PostgreSQL refuses to run as root.
#
#   private-postgres.sh start FOLDER [-c NAME=VALUE...]   makes the cluster if need be, starts it
#   private-postgres.sh stop FOLDER
#
# Connect with postgresql:///DATABASE?host=FOLDER&port=5432&user=postgres (FOLDER
# percent-encoded). Errors go to standard error with the end of the server's log.
set -euo pipefail
if [ $# -lt 2 ] || { [ "$1" != start ] && [ "$1" != stop ]; }; then
    echo "usage: $0 start|stop FOLDER [-c NAME=VALUE...]" >&2
    exit 2
fi
command="$1"
folder="$(realpath "$2")"
shift 2

bin="$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
    echo "private-postgres: PostgreSQL's server programs are not installed (no" \
         "/usr/lib/postgresql/*/bin/initdb); run scripts/install-deps.sh" >&2
    exit 1
fi
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    if ! id postgres > /dev/null 2>&1; then
        echo "private-postgres: running as root but there is no postgres user" >&2
        exit 1
    fi
    chown postgres: "$folder"
    as_user=(runuser -u postgres --)
fi
# The server's user may not be allowed into the caller's folder.
cd "$folder"

log_end() { [ ! -f "$folder/server.log" ] || tail -n 40 "$folder/server.log" >&2; }
case "$command" in
    start)
        if [ ! -f "$folder/data/PG_VERSION" ]; then
            "${as_user[@]}" "$bin/initdb" -D "$folder/data" -U postgres -A trust -E UTF8 \
                --locale=C --no-sync > "$folder/initdb.log" 2>&1 || {
                echo "private-postgres: initdb failed:" >&2
                cat "$folder/initdb.log" >&2
                exit 1
            }
        fi
        # No TCP at all; fsync stays on, since what is committed must outlive the collector.
        options="-c listen_addresses='' -k '$folder' -p 5432 -c fsync=on -c max_connections=40"
        [ $# -eq 0 ] || options+=" $*"
        "${as_user[@]}" "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 \
            -o "$options" start > /dev/null || {
            echo "private-postgres: the server did not start:" >&2
            log_end
            exit 1
        }
        ;;
    stop)
        "${as_user[@]}" "$bin/pg_ctl" -D "$folder/data" -m fast -w stop > /dev/null || {
            echo "private-postgres: the server did not stop:" >&2
            log_end
            exit 1
        }
        ;;
esac
