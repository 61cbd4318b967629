#!/usr/bin/env bash
# The Windows service end to end under wine, in a prefix of its own: console start, start through
# the Service Control Manager, the controls, paths that are not local files, the HTTP API, stop,
# and a port already in use.
# Usage: run_wine_e2e.sh SERVICE_EXE DEMO_CHILD_EXE SCM_CLIENT_EXE PREFIX_DIR API_SUITE_PY
set -euo pipefail

service_exe=$1
demo_exe=$2
scm_exe=$3
prefix=$4
api_suite=$5
load_tests=$6

# The checks, and the wine helpers they bring.
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# Wine keeps no event log: it writes each event's text to the debug output, error events on the
# eventlog channel's err level, warnings on its warn level. A service inherits this from the
# service manager, which wine_serve starts.
export WINEDEBUG=-all,err+eventlog,warn+eventlog

work="$prefix-logs"
python=/usr/bin/python3  # the system's, with Debian's h2 for the HTTP/2 client
holder_pid=""
pipe_pid=""

cleanup() {
  if [[ -n $holder_pid ]]; then kill "$holder_pid" 2>/dev/null || true; fi
  if [[ -n $pipe_pid ]]; then kill "$pipe_pid" 2>/dev/null || true; fi
  wine_end "$prefix"
}
trap cleanup EXIT

port_is_free() {
  "$python" -c 'import socket, sys; s = socket.socket(); sys.exit(0 if s.connect_ex(("127.0.0.1", 47890)) else 1)'
}


echo "== prefix $prefix"
rm -rf "$work"
mkdir -p "$work"
wine_prefix_new "$prefix"
# R: is a network drive to the service: wine takes a drive's type from this key when its mount
# manager starts, which is at the next boot.
mkdir -p "$work/network-drive"
ln -s "$work/network-drive" "$prefix/dosdevices/r:"
wine reg add 'HKLM\Software\Wine\Drives' /v r: /d network /f </dev/null >/dev/null 2>&1
# The service's standard error, if it has one, and its events land in the boot log.
boot_log="$work/services.log"
wine_serve "$boot_log"

svc_dir="$prefix/drive_c/svc"
mkdir -p "$svc_dir"
cp "$service_exe" "$svc_dir/TallowenHelperService.exe"
demo_name=$(basename "$demo_exe")
cp "$demo_exe" "$svc_dir/$demo_name"
digest=$(sha256sum "$demo_exe" | cut -d' ' -f1)

port_is_free || fail "port 47890 is in use before the test"

echo "== console start"
message=$(scm message 1063)
[[ -n $message ]] || echo "note: the system has no text for 1063 here"
escaped=${message//\\/\\\\}
escaped=${escaped//\"/\\\"}
[[ $escaped != *[[:cntrl:]]* ]] || fail "control characters in the text for 1063: '$message'"
printf 'Error: Winapi(Os { code: 1063, kind: Uncategorized, message: "%s" })\n' "$escaped" \
  >"$work/console.expected"
for args in "" "--help install C:\\x"; do
  set +e
  # shellcheck disable=SC2086  # the arguments are meant to split
  wine "$svc_dir/TallowenHelperService.exe" $args </dev/null >"$work/console.out" 2>"$work/console.err"
  code=$?
  set -e
  expect_eq "console start exit code (arguments '$args')" "$code" 1
  cmp -s "$work/console.err" "$work/console.expected" ||
    fail "console stderr: $(od -c "$work/console.err" | head -n 20)"
  echo "ok: console stderr is exactly: $(cat "$work/console.expected")"
  [[ ! -s $work/console.out ]] || fail "console stdout not empty: $(cat "$work/console.out")"
  port_is_free || fail "a console start left port 47890 in use"
done

echo "== create and start"
wait_for_quiet_port
out=$(scm create 'C:\svc\TallowenHelperService.exe')
[[ $out == created ]] || fail "create: $out"
wine_event_source 'C:\svc\TallowenHelperService.exe'
out=$(scm start 20) || fail "start: $out"
echo "$out"
expect_eq "state after start" "$(value state "$out")" RUNNING
expect_eq "controls accepted" "$(value controls "$out")" "STOP,0x1"
expect_eq "win32 exit code while running" "$(value win32_exit_code "$out")" 0
service_pid=$(value pid "$out")
[[ $service_pid =~ ^[1-9][0-9]*$ ]] || fail "no service pid: $out"

# RUNNING is reported once the socket listens: one attempt, no retry.
reply=$(curl -sS --max-time 10 http://127.0.0.1:47890/ping) || fail "GET /ping right after RUNNING"
expect_eq "ping right after RUNNING" "$reply" "$digest"

echo "== controls"
out=$(scm interrogate)
echo "$out"
expect_eq "interrogate" "$(value control "$out")" ok
expect_eq "reported state on interrogate" "$(value reported_state "$out")" RUNNING
out=$(scm pause)
echo "$out"
expect_eq "pause refused with" "$(value control_error "$out")" 1052
out=$(scm query)
expect_eq "state after interrogate and pause" "$(value state "$out")" RUNNING
expect_eq "pid unchanged" "$(value pid "$out")" "$service_pid"

echo "== paths that are not local files"
# The allowed executable itself behind a UNC path (wine maps \\host\share to dosdevices/unc/host/
# share), on the network drive, linked there from C:, and a pipe whose server never writes: each
# start is refused at once with an empty computed digest.
mkdir -p "$prefix/dosdevices/unc/127.0.0.1/share"
cp "$demo_exe" "$prefix/dosdevices/unc/127.0.0.1/share/$demo_name"
cp "$demo_exe" "$work/network-drive/$demo_name"
unc_path="\\\\127.0.0.1\\share\\$demo_name"
network_path="R:\\$demo_name"
# Paths on C: whose text is local but that lead to the network drive: a directory and a file
# linked in the unix directory behind C: (wine shows them as plain directories and files, and the
# handle's final path as R:\...). The open reaches R:; only the opened handle tells.
ln -sfn "$work/network-drive" "$prefix/drive_c/linked-dir"
ln -sfn "$work/network-drive/$demo_name" "$prefix/drive_c/linked-$demo_name"
linked_dir_path="C:\\linked-dir\\$demo_name"
linked_file_path="C:\\linked-$demo_name"
for path in "$unc_path" "$network_path" "$linked_dir_path" "$linked_file_path"; do
  [[ $(wine cmd /c "if exist $path echo yes" </dev/null | tr -d '\r') == yes ]] ||
    fail "wine does not reach $path"
done
expect_eq "type of drive R:" "$(value drive_type "$(scm drive-type "R:\\")")" 4
wine "$scm_exe" silent-pipe tallowen-e2e-silent 600 </dev/null >"$work/pipe.out" 2>&1 &
pipe_pid=$!
expect_listening "pipe server" "$work/pipe.out"
pipe_path='\\.\pipe\tallowen-e2e-silent'
refusal="The SHA256 hash of the program requesting execution is: . The helper program only allows execution of applications with the SHA256 hash: $digest."
events_before=$(wc -c <"$boot_log")
# More pipe requests than the service has job threads: had one waited, the rest would queue.
for path in "$unc_path" "$network_path" "$linked_dir_path" "$linked_file_path" "$pipe_path" \
  "$pipe_path" "$pipe_path" "$pipe_path" "$pipe_path" "$pipe_path"; do
  json_path=${path//\\/\\\\}
  reply=$(curl -sS --max-time 5 -H 'Content-Type: application/json' \
    --data-binary "{\"path\": \"$json_path\", \"arg\": \"x\"}" http://127.0.0.1:47890/start) ||
    fail "POST /start of $path did not answer within 5 s"
  [[ $reply == "$refusal" ]] || fail "start of $path: got '$reply', want '$refusal'"
  echo "ok: start of $path refused with an empty computed digest"
done
# Each refusal is a warning event, its audit record with no computed digest; wine may shorten the
# text it prints.
refusal_events=$(tail -c +"$((events_before + 1))" "$boot_log" |
  grep -c 'warn:eventlog:ReportEventW L"start refused: digest not allowed: time ' || true)
expect_eq "refusal events" "$refusal_events" 10
reply=$(curl -sS --max-time 20 -H 'Content-Type: application/json' \
  --data-binary "{\"path\": \"C:\\\\svc\\\\$demo_name\", \"arg\": \"err:after\"}" \
  http://127.0.0.1:47890/start) || fail "POST /start after the refusals"
expect_eq "genuine start after the refusals" "$reply" ""
curl -sS --max-time 20 -X POST http://127.0.0.1:47890/stop >/dev/null || fail "POST /stop"
kill -0 "$pipe_pid" 2>/dev/null || fail "the pipe server ended early: $(cat "$work/pipe.out")"
kill "$pipe_pid"
wait "$pipe_pid" 2>/dev/null || true
pipe_pid=""

echo "== HTTP API suite"
if [[ -f $api_suite ]]; then
  TALLOWEN_DEMO_CHILD="$demo_exe" TALLOWEN_PATH_STYLE=wine \
    TALLOWEN_DEMO_CHILD_PATH="C:\\svc\\$demo_name" "$python" "$api_suite" </dev/null ||
    fail "the HTTP API suite failed"
else
  echo "SKIP: $api_suite does not exist"
fi

echo "== HTTP/2 conformance (h2spec)"
# The same cases and known failures as the native build's test; skipped without h2spec, which is
# looked for beside the source tree.
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
h2spec_status=0
"$python" "$source_dir/tests/http2_conformance/run_conformance.py" "$source_dir" - </dev/null || h2spec_status=$?
case $h2spec_status in
  0) ;;
  77) echo "SKIP: h2spec is not at $source_dir/../shared/tools/h2spec" ;;
  *) fail "h2spec found a failing case" ;;
esac

echo "== load and fault tests"
# Scaled down: every socket call under wine goes through wine's server. The service's handles,
# counted in the system's handle table, stand in for descriptors. Left out: the file-swap racer
# (it would have to be a wine process) and the /proc checks of memory, threads and children.
TALLOWEN_EXTERNAL_SERVICE=1 TALLOWEN_PATH_STYLE=wine TALLOWEN_DEMO_CHILD_PATH="C:\\svc\\$demo_name" \
  TALLOWEN_LOAD_SCALE=0.1 TALLOWEN_HUGE_BODY_BYTES=$((64 << 20)) \
  TALLOWEN_HANDLE_COMMAND="wine $scm_exe handles $service_pid --each-line" \
  "$python" "$load_tests" - "$demo_exe" - HugeBodies ChattyChild Connections Resets StartStopStorm \
  StartFlood StartBudgetCeiling \
  </dev/null || fail "the load and fault tests failed"

echo "== stop, with a child running"
body=$(printf '{"path": "C:\\\\svc\\\\%s", "arg": "pid;wait"}' "$demo_name")
reply=$(curl -sS --max-time 20 -H 'Content-Type: application/json' --data-binary "$body" \
  http://127.0.0.1:47890/start) || fail "POST /start"
expect_eq "start reply" "$reply" ""
child_pid=""
for _ in $(seq 100); do
  logs=$(curl -sS --max-time 10 http://127.0.0.1:47890/logs) || fail "GET /logs"
  child_pid=$(sed -n 's/^pid=//p' <<<"$logs" | tail -n 1)
  [[ -n $child_pid ]] && break
  sleep 0.1
done
[[ -n $child_pid ]] || fail "the child never wrote its pid; logs: '$logs'"
out=$(scm stop 20) || fail "stop: $out"
echo "$out"
control=$(value control "$out")
# The handler answers the Stop, and the service main then reports STOPPED itself before the
# process ends: a service that ended unreported would count as failed and be restarted. (A handler
# that ended the process at once left the control a broken pipe, 109.) Wine fills in STOPPED and
# exit code 0 for a process that ends unreported too, so the answer is what tells them apart.
expect_eq "stop control" "$control" ok
expect_eq "service process exit code" "$(value process_exit_code "$out")" 0
expect_eq "state after stop" "$(value state "$out")" STOPPED
expect_eq "win32 exit code after stop" "$(value win32_exit_code "$out")" 0
expect_eq "child outlives the service" "$(value alive "$(scm alive "$child_pid")")" yes
expect_eq "child killed" "$(value alive "$(scm kill "$child_pid")")" no
port_is_free || fail "port 47890 still in use after stop"

echo "== port 47890 taken"
"$python" -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT of earlier clients
s.bind(("127.0.0.1", 47890))
s.listen()
print("listening", flush=True)
time.sleep(600)' >"$work/holder.out" 2>&1 &
holder_pid=$!
expect_listening "port holder" "$work/holder.out"
before=$(wc -c <"$boot_log")
set +e
out=$(scm start 15)
set -e
echo "$out"
state=$(value state "$out")
[[ $state != RUNNING ]] || fail "the service reached RUNNING with the port taken"
if [[ -n $(value start_error "$out") ]]; then
  echo "ok: start failed with $(value start_error "$out")"
fi
for _ in $(seq 100); do
  out=$(scm query)
  state=$(value state "$out")
  [[ $state == STOPPED ]] && break
  sleep 0.1
done
echo "$out"
expect_eq "state with the port taken" "$state" STOPPED
expect_eq "win32 exit code with the port taken" "$(value win32_exit_code "$out")" 10048
expect_eq "service exit code with the port taken" "$(value service_exit_code "$out")" 0
reply=$(curl -s --max-time 3 http://127.0.0.1:47890/ping || true)
[[ $reply != "$digest" ]] || fail "something served ping with the port taken"
stderr_text=$(tail -c +"$((before + 1))" "$boot_log" | tr -d '\r')
echo "captured: $stderr_text"
bind_failure="error binding to 127.0.0.1:47890: error creating server listener: .*(os error 10048)"
# Wine gives a service no standard error of its own; where it has one, the message is there.
if grep -q '^error binding to' <<<"$stderr_text"; then
  grep -q "^$bind_failure$" <<<"$stderr_text" || fail "start failure message: $stderr_text"
  echo "ok: the bind failure is on standard error"
else
  echo "note: the service's standard error was not captured"
fi
grep -q "^[0-9a-f]*:err:eventlog:ReportEventW L\"$bind_failure\"$" <<<"$stderr_text" ||
  fail "no error event for the bind failure: $stderr_text"
echo "ok: the bind failure is an error event"
kill "$holder_pid"
wait "$holder_pid" 2>/dev/null || true
holder_pid=""

out=$(scm delete)
expect_eq "delete" "$out" deleted
echo "PASS"
