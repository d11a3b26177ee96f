# shellcheck shell=bash
# Sourced by the tests that print: a CUPS server of the test's own, in a folder of the
# test's, with one queue "Bench" whose jobs are written into a folder as they arrive. Wine
# gives its programs the CUPS queues as Windows printers, so a Windows program under wine
# prints to it through its own print dialog. The system's CUPS server, if there is one, is
# neither used nor touched.
#   print_queue_start DIR   starts the server in DIR (which must exist), makes the queue and
#                           exports CUPS_SERVER; the jobs land in DIR/printed/job-N.prn.
#                           Status 1 when it cannot, with the reason in print_queue_why.
#   print_queue_stop        ends the server (also safe when none was started)
print_queue_pid=""
print_queue_why=""

print_queue_start() {
  local dir=$1 tool
  for tool in cupsd lpadmin lpstat; do
    if ! command -v "$tool" >/dev/null && ! [ -x "/usr/sbin/$tool" ]; then
      print_queue_why="$tool is missing (Debian packages cups-daemon and cups-client; scripts/deps.sh installs them)"
      return 1
    fi
  done
  local cupsd=/usr/sbin/cupsd lpadmin
  lpadmin=$(command -v lpadmin || echo /usr/sbin/lpadmin)
  mkdir -p "$dir/root" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/printed" \
    "$dir/bin/backend"
  # The server's programs are the system's, but for one backend of ours that writes each job
  # into the folder named by its device ("bench-file:/FOLDER").
  local d
  for d in filter daemon cgi-bin driver monitor notifier; do
    [ -e "/usr/lib/cups/$d" ] && ln -sfn "/usr/lib/cups/$d" "$dir/bin/$d"
  done
  cat >"$dir/bin/backend/bench-file" <<'EOF'
#!/bin/sh
# With no arguments a backend names the devices it serves.
if [ $# -eq 0 ]; then echo 'file bench-file "Unknown" "A folder of print jobs"'; exit 0; fi
folder=${DEVICE_URI#bench-file:}
if [ -n "$6" ]; then cat "$6"; else cat; fi >"$folder/job-$1.prn.part" || exit 1
mv "$folder/job-$1.prn.part" "$folder/job-$1.prn"
EOF
  # Only the owner may run it: CUPS then runs it as the server's own user.
  chmod 700 "$dir/bin/backend/bench-file"
  cat >"$dir/cupsd.conf" <<EOF
Listen $dir/cups.sock
LogLevel warn
Browsing Off
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
EOF
  cat >"$dir/cups-files.conf" <<EOF
ServerRoot $dir/root
ServerBin $dir/bin
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
EOF
  "$cupsd" -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 &
  print_queue_pid=$!
  export CUPS_SERVER="$dir/cups.sock"
  local i
  for i in $(seq 1 100); do
    [ -S "$dir/cups.sock" ] && lpstat -r >/dev/null 2>&1 && break
    if ! kill -0 "$print_queue_pid" 2>/dev/null; then
      print_queue_why="cupsd ended at its start: $(tail -n 3 "$dir/log/cupsd.out" "$dir/log/error_log" 2>/dev/null | tr '\n' ' ')"
      print_queue_pid=""
      return 1
    fi
    sleep 0.1
  done
  # A raw queue: what the program's driver makes (PostScript from wine's) is kept as it is.
  if ! "$lpadmin" -p Bench -E -v "bench-file:$dir/printed" -m raw >"$dir/log/lpadmin.out" 2>&1 ||
    ! lpstat -p Bench >/dev/null 2>&1; then
    print_queue_why="the queue was not made: $(tr '\n' ' ' <"$dir/log/lpadmin.out")"
    print_queue_stop
    return 1
  fi
  "$lpadmin" -d Bench >/dev/null 2>&1 || true
  return 0
}

print_queue_stop() {
  if [ -n "$print_queue_pid" ]; then
    kill "$print_queue_pid" 2>/dev/null || true
    wait "$print_queue_pid" 2>/dev/null || true
    print_queue_pid=""
  fi
}
