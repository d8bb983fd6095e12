# Serving a published tree with nginx on loopback, for the demo, the end-to-end test and the
# benchmarks. Source this file; nothing here runs on its own.

# A TCP port on 127.0.0.1 that is free now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# make_loopback_certs FOLDER NAME [ADDRESS]: a certificate authority called NAME
# (FOLDER/ca.pem) and a certificate for 127.0.0.1 (or ADDRESS) signed by it
# (FOLDER/server.pem, FOLDER/server.key), valid for two days, for serving HTTPS on loopback.
make_loopback_certs() {
  local certs=$1 name=$2 address=${3:-127.0.0.1}
  mkdir -p "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$name" -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$address" -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
  echo "subjectAltName=IP:$address" > "$certs/ext.cnf"
  openssl x509 -req -days 2 -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
    -extfile "$certs/ext.cnf" -out "$certs/server.pem" 2>/dev/null
}

# nginx_configure FOLDER SERVER...: writes FOLDER/nginx.conf with the given server blocks.
# Logs and temporary files stay in FOLDER; requests are logged to FOLDER/access.log.
# The workers run as the invoking user: started by root, nginx would hand them to "nobody",
# who cannot read a tree under a folder only root may enter (such as /root).
nginx_configure() {
  local folder=$1
  shift
  mkdir -p "$folder"
  {
    if [ "$(id -u)" -eq 0 ]; then echo "user root;"; fi
    cat <<CONF
worker_processes 2;
pid $folder/nginx.pid;
error_log $folder/error.log;
events { worker_connections 1024; }
http {
  access_log $folder/access.log;
  client_body_temp_path $folder/body;
  proxy_temp_path $folder/proxy;
  fastcgi_temp_path $folder/fastcgi;
  uwsgi_temp_path $folder/uwsgi;
  scgi_temp_path $folder/scgi;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
CONF
    printf '  %s\n' "$@"
    echo "}"
  } > "$folder/nginx.conf"
}

nginx_start() { nginx -c "$1/nginx.conf" -e "$1/error.log"; }
nginx_stop() { nginx -c "$1/nginx.conf" -e "$1/error.log" -s stop 2>/dev/null || true; }
