#!/usr/bin/env bash
# with-clickhouse.sh CMD ARGS...
#
# Starts a private ClickHouse server on free loopback ports with a throw-away
# data folder, runs CMD with QVX_CH_HOST, QVX_CH_PORT and QVX_CH_HTTP_PORT
# pointing at it, then stops the server, removes the folder and exits with
# CMD's status. Nothing is shared with any other server on the machine.
#
# Users of the private server:
#   default    empty password
#   qvx_test   password "secret-pw"
#   qvx_small_blocks  empty password; its profile has
#              min_insert_block_size_rows = 20000, so the server stores a
#              long insert in many pieces as it arrives
# Their profiles are those of the Debian package (users.xml of
# clickhouse-server), so a statement that needs a setting works only where
# the project sends it itself, as on a user's server; qvx_small_blocks adds
# the one setting its tests are about.
#
# The cluster qvx_two_shards has two shards, both on this server as the
# default user: the first reads and writes the database qvx_shard1, the
# second qvx_shard2 (a Distributed table over it names no database). The
# tests of reads through Distributed tables use it.
#
# Environment knobs:
#   QVX_CH_SERVER_BIN   server command (default: clickhouse-server, or
#                       "clickhouse server")
#   QVX_CH_CLIENT_BIN   client command used for the readiness probe
#   QVX_CH_KEEP_DIR=1   keep the temporary folder (for post-mortems)
#   QVX_CH_START_TIMEOUT seconds to wait for the server (default 60)

set -u

if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

log() { echo "with-clickhouse: $*" >&2; }

# --- locate the programs ----------------------------------------------------
server_cmd=()
if [ -n "${QVX_CH_SERVER_BIN:-}" ]; then
  read -r -a server_cmd <<<"$QVX_CH_SERVER_BIN"
elif command -v clickhouse-server >/dev/null 2>&1; then
  server_cmd=("$(command -v clickhouse-server)")
elif [ -x /usr/sbin/clickhouse-server ]; then
  server_cmd=(/usr/sbin/clickhouse-server)
elif [ -x /usr/bin/clickhouse-server ]; then
  server_cmd=(/usr/bin/clickhouse-server)
elif command -v clickhouse >/dev/null 2>&1; then
  server_cmd=("$(command -v clickhouse)" server)
else
  log "no clickhouse-server found"
  exit 127
fi

client_cmd=()
if [ -n "${QVX_CH_CLIENT_BIN:-}" ]; then
  read -r -a client_cmd <<<"$QVX_CH_CLIENT_BIN"
elif command -v clickhouse-client >/dev/null 2>&1; then
  client_cmd=("$(command -v clickhouse-client)")
elif command -v clickhouse >/dev/null 2>&1; then
  client_cmd=("$(command -v clickhouse)" client)
else
  log "no clickhouse-client found"
  exit 127
fi

# --- temporary folder and clean-up ------------------------------------------
workdir="$(mktemp -d "${TMPDIR:-/tmp}/qvx-clickhouse.XXXXXX")" || {
  log "mktemp failed"
  exit 1
}
server_pid=""

stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null
    # Give it up to 15 s to shut down cleanly, then kill it.
    for _ in $(seq 1 150); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      kill -KILL "$server_pid" 2>/dev/null
    fi
    wait "$server_pid" 2>/dev/null
  fi
  server_pid=""
}

cleanup() {
  stop_server
  if [ "${QVX_CH_KEEP_DIR:-0}" = "1" ]; then
    log "kept $workdir"
  else
    rm -rf "$workdir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# --- free ports ---------------------------------------------------------------
# A port counts as taken when anything listens on it or connects to it. The
# server itself is the final judge: if a bind fails we start over with new
# ports (see the start loop below).
port_in_use() {
  local p="$1"
  if command -v ss >/dev/null 2>&1; then
    ss -Htan 2>/dev/null | awk '{print $4}' | grep -Eq "[:.]$p\$" && return 0
    return 1
  fi
  # Without ss: a successful connect means somebody listens.
  (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && return 0
  return 1
}

pick_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    case " ${picked_ports:-} " in *" $p "*) continue ;; esac
    if ! port_in_use "$p"; then
      picked_ports="${picked_ports:-} $p"
      echo "$p"
      return 0
    fi
  done
  return 1
}

# --- configuration ------------------------------------------------------------
write_config() {
  local tcp="$1" http="$2"
  mkdir -p "$workdir/data" "$workdir/tmp" "$workdir/user_files" \
           "$workdir/format_schemas" "$workdir/log"
  cat >"$workdir/config.xml" <<EOF
<?xml version="1.0"?>
<yandex>
    <logger>
        <level>information</level>
        <log>$workdir/log/clickhouse-server.log</log>
        <errorlog>$workdir/log/clickhouse-server.err.log</errorlog>
        <size>100M</size>
        <count>2</count>
        <console>0</console>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <listen_try>0</listen_try>
    <tcp_port>$tcp</tcp_port>
    <http_port>$http</http_port>
    <max_connections>1024</max_connections>
    <keep_alive_timeout>3</keep_alive_timeout>
    <max_concurrent_queries>100</max_concurrent_queries>
    <uncompressed_cache_size>268435456</uncompressed_cache_size>
    <mark_cache_size>268435456</mark_cache_size>
    <path>$workdir/data/</path>
    <tmp_path>$workdir/tmp/</tmp_path>
    <user_files_path>$workdir/user_files/</user_files_path>
    <format_schema_path>$workdir/format_schemas/</format_schema_path>
    <users_config>$workdir/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <timezone>UTC</timezone>
    <mlock_executable>false</mlock_executable>
    <builtin_dictionaries_reload_interval>3600</builtin_dictionaries_reload_interval>
    <max_session_timeout>3600</max_session_timeout>
    <default_session_timeout>60</default_session_timeout>
    <dictionaries_config>$workdir/*_dictionary.xml</dictionaries_config>
    <max_table_size_to_drop>0</max_table_size_to_drop>
    <max_partition_size_to_drop>0</max_partition_size_to_drop>
    <remote_servers>
        <qvx_two_shards>
            <shard>
                <replica>
                    <host>127.0.0.1</host>
                    <port>$tcp</port>
                    <default_database>qvx_shard1</default_database>
                </replica>
            </shard>
            <shard>
                <replica>
                    <host>127.0.0.1</host>
                    <port>$tcp</port>
                    <default_database>qvx_shard2</default_database>
                </replica>
            </shard>
        </qvx_two_shards>
    </remote_servers>
</yandex>
EOF
  cat >"$workdir/users.xml" <<EOF
<?xml version="1.0"?>
<yandex>
    <profiles>
        <default>
            <max_memory_usage>10000000000</max_memory_usage>
            <use_uncompressed_cache>0</use_uncompressed_cache>
            <load_balancing>random</load_balancing>
        </default>
        <small_insert_blocks>
            <max_memory_usage>10000000000</max_memory_usage>
            <use_uncompressed_cache>0</use_uncompressed_cache>
            <load_balancing>random</load_balancing>
            <min_insert_block_size_rows>20000</min_insert_block_size_rows>
        </small_insert_blocks>
    </profiles>
    <users>
        <default>
            <password></password>
            <networks>
                <ip>127.0.0.1</ip>
                <ip>::1</ip>
            </networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
        <qvx_test>
            <password>secret-pw</password>
            <networks>
                <ip>127.0.0.1</ip>
                <ip>::1</ip>
            </networks>
            <profile>default</profile>
            <quota>default</quota>
        </qvx_test>
        <qvx_small_blocks>
            <password></password>
            <networks>
                <ip>127.0.0.1</ip>
                <ip>::1</ip>
            </networks>
            <profile>small_insert_blocks</profile>
            <quota>default</quota>
        </qvx_small_blocks>
    </users>
    <quotas>
        <default>
            <interval>
                <duration>3600</duration>
                <queries>0</queries>
                <errors>0</errors>
                <result_rows>0</result_rows>
                <read_rows>0</read_rows>
                <execution_time>0</execution_time>
            </interval>
        </default>
    </quotas>
</yandex>
EOF
}

print_server_logs() {
  local f
  for f in "$workdir/log/clickhouse-server.err.log" "$workdir/server.stderr"; do
    if [ -s "$f" ]; then
      log "--- tail of $f ---"
      tail -n 40 "$f" >&2
    fi
  done
}

# --- start --------------------------------------------------------------------
start_timeout="${QVX_CH_START_TIMEOUT:-60}"
started=0
for attempt in 1 2 3 4 5; do
  tcp_port="$(pick_port)" && http_port="$(pick_port)" || {
    log "could not find free ports"
    exit 1
  }
  rm -rf "$workdir/data" "$workdir/tmp" "$workdir/log"
  write_config "$tcp_port" "$http_port"
  (cd "$workdir" && exec "${server_cmd[@]}" --config-file="$workdir/config.xml" \
      >"$workdir/server.stdout" 2>"$workdir/server.stderr") &
  server_pid=$!

  deadline=$(( $(date +%s) + start_timeout ))
  while :; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null
      server_pid=""
      break
    fi
    if "${client_cmd[@]}" --host 127.0.0.1 --port "$tcp_port" -q 'SELECT 1' \
        >/dev/null 2>&1; then
      started=1
      break
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      break
    fi
    sleep 0.2
  done
  [ "$started" = 1 ] && break

  if grep -qiE 'address already in use|Net Exception: Address' \
       "$workdir/log/clickhouse-server.err.log" "$workdir/server.stderr" 2>/dev/null; then
    log "port clash on $tcp_port/$http_port, retrying with other ports"
    stop_server
    continue
  fi
  log "server did not come up (attempt $attempt, ports $tcp_port/$http_port)"
  print_server_logs
  stop_server
  exit 1
done

if [ "$started" != 1 ]; then
  log "server did not come up after repeated port clashes"
  print_server_logs
  exit 1
fi

export QVX_CH_HOST=127.0.0.1
export QVX_CH_PORT="$tcp_port"
export QVX_CH_HTTP_PORT="$http_port"
log "server pid $server_pid on 127.0.0.1 tcp $tcp_port http $http_port ($workdir)"

"$@"
status=$?
exit "$status"
