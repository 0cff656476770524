#!/bin/sh
# Database set-up of the Tarnis stack, run by the one-shot service mongo-setup on every start once
# mongodb is healthy: initiates the single-member replica set when it is not yet initiated, waits
# until the member is primary, and creates the application user when it does not exist yet.
# Every step checks first, so running it again changes nothing.
#
# Settings come from the environment (root.env and the compose file). Credentials are read by the
# database shell from its environment (process.env), so they never stand on a command line.
set -eu

MONGO_HOST=${MONGO_HOST:-mongodb}
MONGO_PORT=${MONGO_PORT:-27017}
MONGO_REPLICA_SET=${MONGO_REPLICA_SET:-rs0}
export MONGO_DB="${MONGO_DB:-tarnis}"
export MONGO_APP_USER="${MONGO_APP_USER:-}"
export MONGO_APP_PASS="${MONGO_APP_PASS:-}"
export MONGO_AUTH_SOURCE="${MONGO_AUTH_SOURCE:-$MONGO_DB}"
export MONGO_INITDB_ROOT_USERNAME="${MONGO_INITDB_ROOT_USERNAME:-}"
export MONGO_INITDB_ROOT_PASSWORD="${MONGO_INITDB_ROOT_PASSWORD:-}"
export MONGO_MEMBER="$MONGO_HOST:$MONGO_PORT"
export MONGO_REPLICA_SET

log() {
    echo "init-rs: $*"
}

if command -v mongosh >/dev/null 2>&1; then
    shell=mongosh
else
    shell=mongo
fi

# Authenticates as the administrator when one is configured, then runs the given script.
mongo_eval() {
    "$shell" --quiet --host "$MONGO_HOST" --port "$MONGO_PORT" --eval "
        const rootUser = process.env.MONGO_INITDB_ROOT_USERNAME;
        const rootPass = process.env.MONGO_INITDB_ROOT_PASSWORD;
        if (rootUser && rootPass) { db.getSiblingDB('admin').auth(rootUser, rootPass); }
        $1"
}

log "waiting for $MONGO_MEMBER ..."
tries=0
until [ "$(mongo_eval "print(db.adminCommand({ ping: 1 }).ok)" 2>/dev/null | tail -n 1)" = 1 ]; do
    tries=$((tries + 1))
    if [ "$tries" -ge 60 ]; then
        log "the database at $MONGO_MEMBER did not answer."
        exit 1
    fi
    sleep 2
done

state=$(mongo_eval "
    try { print(rs.status().myState); }
    catch (e) { print(e.codeName || e.message); }" | tail -n 1)
if [ "$state" = NotYetInitialized ]; then
    log "initiating replica set $MONGO_REPLICA_SET with member $MONGO_MEMBER"
    result=$(mongo_eval "
        print(rs.initiate({
            _id: process.env.MONGO_REPLICA_SET,
            members: [{ _id: 0, host: process.env.MONGO_MEMBER }]
        }).ok)" | tail -n 1)
    if [ "$result" != 1 ]; then
        log "rs.initiate failed: $result"
        exit 1
    fi
    log "replica set $MONGO_REPLICA_SET initiated"
else
    log "replica set $MONGO_REPLICA_SET already initiated (member state $state)"
fi

tries=0
until [ "$(mongo_eval "print(db.hello().isWritablePrimary)" | tail -n 1)" = true ]; do
    tries=$((tries + 1))
    if [ "$tries" -ge 60 ]; then
        log "the member did not become primary."
        exit 1
    fi
    sleep 1
done
log "member $MONGO_MEMBER is primary"

if [ -n "$MONGO_APP_USER" ] && [ -n "$MONGO_APP_PASS" ]; then
    result=$(mongo_eval "
        const appDb = db.getSiblingDB(process.env.MONGO_AUTH_SOURCE);
        if (appDb.getUser(process.env.MONGO_APP_USER)) {
            print('exists');
        } else {
            appDb.createUser({
                user: process.env.MONGO_APP_USER,
                pwd: process.env.MONGO_APP_PASS,
                roles: [{ role: 'readWrite', db: process.env.MONGO_DB }]
            });
            print('created');
        }" | tail -n 1)
    case "$result" in
        created) log "application user $MONGO_APP_USER created in $MONGO_AUTH_SOURCE" ;;
        exists) log "application user $MONGO_APP_USER already exists" ;;
        *) log "creating the application user failed: $result"; exit 1 ;;
    esac
else
    log "MONGO_APP_USER or MONGO_APP_PASS is empty: no application user created"
fi

log "done"
