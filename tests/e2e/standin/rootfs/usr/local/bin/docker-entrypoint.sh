#!/bin/sh
# Entry point of every stand-in image: it runs the command it is given. For mongod it first does
# what the official database image's entry point does: arguments that begin with "-" are options of
# mongod, and the first start with an empty data folder sets up the root user named in
# MONGO_INITDB_ROOT_USERNAME (here it only says so).
set -eu

if [ "${1#-}" != "${1:-}" ]; then
    set -- mongod "$@"
fi

if [ "${1:-}" = mongod ] && [ ! -e /data/db/.standin-initialized ]; then
    if [ -n "${MONGO_INITDB_ROOT_USERNAME:-}" ] && [ -n "${MONGO_INITDB_ROOT_PASSWORD:-}" ]; then
        echo "docker-entrypoint.sh: creating the root user \"$MONGO_INITDB_ROOT_USERNAME\" in the new database"
    else
        echo "docker-entrypoint.sh: no MONGO_INITDB_ROOT_USERNAME/PASSWORD: the database starts without a root user"
    fi
    mkdir -p /data/db
    touch /data/db/.standin-initialized
fi

exec "$@"
