#!/bin/sh
# Serves a published CDN tree with nginx on 127.0.0.1, plain or over TLS with a test CA, and stops it.
#
#   serve.sh ca DIR                       test CA (DIR/ca.pem) and a server certificate for 127.0.0.1
#   serve.sh start STATE ROOT PORT[,PORT...] [--tls CADIR] [--rate BYTES_PER_SECOND]
#                                         nginx in the background on every port (each one a server of its
#                                         own to a client); STATE holds its configuration and logs
#   serve.sh stop STATE                   stops the nginx started with that STATE folder
#
# The access log (STATE/access.log) has one line per request: "<status> <bytes sent> <request_uri>".
set -eu

NGINX=${NGINX:-/usr/sbin/nginx}

die() { echo "serve.sh: $*" >&2; exit 1; }

make_ca() {
    dir=$1
    mkdir -p "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -subj "/CN=cdn test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        >"$dir/server.ext"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
        -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1
}

wait_port() {
    port=$1
    i=0
    while [ $i -lt 100 ]; do
        if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" \
            2>/dev/null; then
            return 0
        fi
        i=$((i + 1))
        sleep 0.05
    done
    return 1
}

start() {
    [ $# -ge 3 ] || die "start needs STATE ROOT PORT"
    state=$(mkdir -p "$1" && cd "$1" && pwd)
    root=$(cd "$2" && pwd)
    ports=$(echo "$3" | tr ',' ' ')
    shift 3
    tls="" rate=""
    while [ $# -gt 0 ]; do
        case $1 in
            --tls) tls=$(cd "$2" && pwd); shift 2 ;;
            --rate) rate=$2; shift 2 ;;
            *) die "unknown option $1" ;;
        esac
    done
    mkdir -p "$state/tmp"
    listen="" ssl=""
    for port in $ports; do
        if [ -n "$tls" ]; then
            listen="$listen listen 127.0.0.1:$port ssl;"
        else
            listen="$listen listen 127.0.0.1:$port;"
        fi
    done
    [ -n "$tls" ] && ssl="ssl_certificate $tls/server.pem; ssl_certificate_key $tls/server.key;"
    limit=""
    [ -n "$rate" ] && limit="limit_rate $rate;"
    cat >"$state/nginx.conf" <<EOF
daemon on;
master_process off;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/error.log info;
events { worker_connections 1024; }
http {
  log_format cdn '\$status \$bytes_sent \$request_uri';
  access_log $state/access.log cdn;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 60;
  keepalive_requests 100000;
  server {
    $listen
    $ssl
    server_name localhost;
    root $root;
    $limit
  }
}
EOF
    "$NGINX" -p "$state" -e "$state/error.log" -c "$state/nginx.conf" || die "nginx did not start"
    for port in $ports; do
        wait_port "$port" || die "nginx does not answer on port $port"
    done
}

stop() {
    [ $# -ge 1 ] || die "stop needs STATE"
    pidfile=$1/nginx.pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
        i=$((i + 1))
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
}

[ $# -ge 1 ] || die "usage: serve.sh ca DIR | start STATE ROOT PORT [--tls CADIR] [--rate N] | stop STATE"
command=$1
shift
case $command in
    ca) [ $# -ge 1 ] || die "ca needs DIR"; make_ca "$1" ;;
    start) start "$@" ;;
    stop) stop "$@" ;;
    *) die "unknown command $command" ;;
esac
