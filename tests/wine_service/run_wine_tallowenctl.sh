#!/usr/bin/env bash
# tallowenctl under wine's service manager, in a prefix of its own: install from a folder with a
# space in its name, the registration it makes, status, the client verbs against the service
# started through the manager, uninstall, and the version resources of both executables.
# The two executables come from the build, or from the release zip, unpacked into the install
# folder as an administrator would (after a check of the zip's exact contents).
# Every start and stop names its caller in an event; given the service built with a caller rule
# (starts for Administrators only), the rule lets wine's own processes in and refuses a native
# Linux client, which has no Windows process.
# Usage: run_wine_tallowenctl.sh SERVICE_EXE TALLOWENCTL_EXE DEMO_CHILD_EXE SCM_CLIENT_EXE PREFIX_DIR VERSION [RULES_SERVICE_EXE]
#        run_wine_tallowenctl.sh PACKAGE.zip DEMO_CHILD_EXE SCM_CLIENT_EXE PREFIX_DIR VERSION
set -euo pipefail

package=
if [[ $1 == *.zip ]]; then
  package=$1
  shift
else
  service_exe=$1
  ctl_exe=$2
  shift 2
fi
demo_exe=$1
scm_exe=$2
prefix=$3
version=$4
rules_exe=${5:-}

# The checks, and the wine helpers they bring.
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# Wine keeps no event log: a service's events go to the debug output (see the boot log below),
# information on the eventlog channel's trace level, warnings and errors on warn and err.
export WINEDEBUG=-all,trace+eventlog,warn+eventlog,err+eventlog

work="$prefix-logs"
event_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TallowenHelperService'

cleanup() {
  wine_end "$prefix"
}
trap cleanup EXIT

field() {  # field NAME TEXT: the value of the "NAME: value" line of tallowenctl status
  sed -n "s/^$1: //p" <<<"$2" | head -n 1
}

# ctl ARGS...: runs the tool; its stdout, stderr and exit code in $out, $err and $code.
ctl() {
  set +e
  wine "$ctl_dir/tallowenctl.exe" "$@" </dev/null >"$work/ctl.out" 2>"$work/ctl.err"
  code=$?
  set -e
  out=$(cat "$work/ctl.out")
  err=$(tr -d '\r' <"$work/ctl.err")
}

# expect_refusal WHAT CODE TEXT: the last ctl call exited with CODE, printed nothing on standard
# output, and one line containing TEXT on standard error.
expect_refusal() {
  expect_eq "$1: exit code" "$code" "$2"
  [[ -z $out ]] || fail "$1: standard output: '$out'"
  [[ $(wc -l <<<"$err") == 1 && $err == "tallowenctl: "*"$3"* ]] || fail "$1: standard error: '$err'"
  echo "ok: $1: $err"
}


echo "== prefix $prefix"
rm -rf "$work"
mkdir -p "$work"
wine_boot "$prefix" "$work/services.log"

# A folder with a space: the registered binary path must be quoted.
ctl_dir="$prefix/drive_c/Program Files/Tallowen"
win_dir='C:\Program Files\Tallowen'
mkdir -p "$ctl_dir"
if [[ -n $package ]]; then
  echo "== package $(basename "$package")"
  # One top folder named as the zip, holding exactly what ships.
  top=$(basename "$package" .zip)
  listing=$(unzip -Z1 "$package" | grep -v '/$' | sort | tr '\n' ' ')
  expect_eq "zip contents" "$listing" \
    "$top/LICENSE.txt $top/TallowenHelperService.exe $top/admin-guide.txt $top/tallowenctl.exe "
  unzip -q "$package" -d "$work/unpacked"
  mv "$work/unpacked/$top"/* "$ctl_dir/"
  grep -q "MIT License" "$ctl_dir/LICENSE.txt" || fail "LICENSE.txt is not the licence"
  grep -q "tallowenctl install" "$ctl_dir/admin-guide.txt" || fail "admin-guide.txt is not the guide"
  echo "ok: unpacked into $win_dir"
else
  cp "$service_exe" "$ctl_dir/TallowenHelperService.exe"
  cp "$ctl_exe" "$ctl_dir/tallowenctl.exe"
fi
demo_name=$(basename "$demo_exe")
cp "$demo_exe" "$ctl_dir/$demo_name"
digest=$(sha256sum "$demo_exe" | cut -d' ' -f1)

echo "== version resources"
for file in TallowenHelperService.exe tallowenctl.exe; do
  info=$(scm version "$win_dir\\$file")
  echo "$info"
  expect_eq "$file file version" "$(value file_version "$info")" "$version.0"
  expect_eq "$file FileVersion" "$(value FileVersion "$info")" "$version"
  expect_eq "$file ProductVersion" "$(value ProductVersion "$info")" "$version"
  expect_eq "$file ProductName" "$(value ProductName "$info")" TallowenHelperService
  expect_eq "$file OriginalFilename" "$(value OriginalFilename "$info")" "$file"
  [[ -n $(value FileDescription "$info") ]] || fail "$file has no FileDescription"
done
ctl --version
expect_eq "tallowenctl --version" "$(tr -d '\r' <<<"$out"):$code" "tallowenctl $version:0"
ctl --help
[[ $code == 0 && $out == *"install [--start demand|auto|delayed-auto]"* && $out == *uninstall* &&
  $out == *status* ]] || fail "--help does not show the service manager verbs: $out"
echo "ok: --help shows the service manager verbs"

echo "== before install"
ctl status
expect_refusal "status before install" 8 "not installed"
ctl uninstall
expect_refusal "uninstall before install" 8 "not installed"
ctl ping
expect_eq "ping before install" "$code" 3
ctl install --start sometimes
expect_refusal "install with a bad start type" 2 "--start demand|auto|delayed-auto"

echo "== install from a folder that others can change"
# Wine gives a file's permissions from its unix mode: with write for others, Everyone may write.
chmod 777 "$ctl_dir"
ctl install
expect_refusal "install from a folder Everyone may write to" 10 "--allow-writable-folder"
chmod 755 "$ctl_dir"
chmod 666 "$ctl_dir/TallowenHelperService.exe"
ctl install
expect_refusal "install of an executable Everyone may write to" 10 "executable"
ctl status
expect_refusal "status after the refused installs" 8 "not installed"
ctl install --allow-writable-folder
expect_eq "install allowed from a writable place: exit code" "$code" 0
[[ $err == "tallowenctl: warning: "*"--allow-writable-folder"* ]] ||
  fail "install allowed from a writable place: no warning: '$err'"
echo "ok: installed from a writable place with the flag, warned: $err"
ctl uninstall
expect_eq "uninstall after the allowed install" "$code" 0
chmod 755 "$ctl_dir/TallowenHelperService.exe"

echo "== install"
ctl install
expect_eq "install exit code" "$code" 0
echo "$out"
config=$(scm config)
echo "$config"
expect_eq "registered binary path" "$(value binary_path "$config")" "\"$win_dir\\TallowenHelperService.exe\""
expect_eq "service type (own process)" "$(value service_type "$config")" 0x10
expect_eq "start type (demand)" "$(value start_type "$config")" 3
[[ $(value description "$config") == *SHA-256* ]] || fail "description: $config"
echo "ok: description set"
# Wine keeps failure actions only as far as its manager implements them: checked when answered.
if [[ -n $(value failure_actions "$config") ]]; then
  expect_eq "failure actions (restart after 5, 10, 60 s)" "$(value failure_actions "$config")" \
    "1/5000,1/10000,1/60000"
  expect_eq "failure reset period" "$(value reset_period "$config")" 86400
else
  echo "note: the manager does not answer the failure actions query"
fi
if [[ -n $(value failure_actions_on_error "$config") ]]; then
  expect_eq "failure actions also on an error stop" "$(value failure_actions_on_error "$config")" 1
else
  echo "note: the manager does not answer the failure actions flag query"
fi
events=$(wine reg query "$event_key" </dev/null | tr -d '\r')
echo "$events"
grep -Eq "^ +EventMessageFile +REG_EXPAND_SZ +C:\\\\Program Files\\\\Tallowen\\\\TallowenHelperService\\.exe$" \
  <<<"$events" || fail "EventMessageFile: $events"
grep -Eq '^ +TypesSupported +REG_DWORD +0x7$' <<<"$events" || fail "TypesSupported: $events"
echo "ok: event source registered"

ctl install --start auto
expect_refusal "second install" 9 "already installed"
expect_eq "start type after the refused install" "$(value start_type "$(scm config)")" 3

ctl status
echo "$out"
expect_eq "status exit code (stopped)" "$code" 0
expect_eq "status state (stopped)" "$(field state "$out")" STOPPED
expect_eq "status start type" "$(field 'start type' "$out")" demand
[[ -z $(field digest "$out") ]] || fail "a digest while stopped: $out"

echo "== running"
wait_for_quiet_port
started=$(scm start 20) || fail "start: $started"
service_pid=$(value pid "$started")
expect_eq "state after start through the manager" "$(value state "$started")" RUNNING

ctl status
echo "$out"
expect_eq "status exit code (running)" "$code" 0
expect_eq "status state (running)" "$(field state "$out")" RUNNING
expect_eq "status process id" "$(field 'process id' "$out")" "$service_pid"
expect_eq "status exit code field" "$(field 'exit code' "$out")" 0
expect_eq "status service exit code field" "$(field 'service exit code' "$out")" 0
expect_eq "status digest" "$(field digest "$out")" "$digest"

ctl ping
expect_eq "ping" "$out:$code" "$digest:0"

arg='echo-arg;q "quoted" C:\dir\ \\share\x\\ end\'
ctl start "$win_dir\\$demo_name" "$arg"
expect_eq "start of the demo child" "$out:$code" ":0"
want="argc=2 arg=$(printf '%s' "$arg" | od -An -tx1 -v | tr -d ' \n')"
for _ in $(seq 100); do
  ctl logs
  grep -qxF "$want" <<<"$out" && break
  sleep 0.1
done
grep -qxF "$want" <<<"$out" || fail "the child's echo '$want' is not in the logs: '$out'"
expect_eq "logs exit code" "$code" 0
echo "ok: the argument reached the child unchanged"

ctl start "$win_dir\\tallowenctl.exe" x
expect_eq "refused start exit code" "$code" 5
[[ $out == "The SHA256 hash of the program requesting execution is: "* ]] || fail "refusal: $out"
echo "ok: refused start: $out"

echo "== who asked"
expect_eq "caller rules of the registered executable" "$(field 'caller rules' "$(ctl status; echo "$out")")" off
# A lookup under wine reads a table wine builds from /proc: on a busy machine (the connections an
# earlier test left in TIME_WAIT) it may pass its bound and say "unavailable". A few tries show
# that a caller is named when the machine lets it be.
latest_event() {  # latest_event LEVEL TEXT: the last event of that level starting with TEXT
  tr -d '\r' <"$work/services.log" | grep ":$1:eventlog:ReportEventW L\"$2" | tail -n 1
}
for _ in $(seq 10); do
  ctl start "$win_dir\\$demo_name" "err:who"
  launched=$(latest_event trace "start launched: ")
  [[ $launched == *'caller pid '*' image \"C:\\\\Program Files\\\\Tallowen\\\\tallowenctl.exe\"'* ]] && break
  sleep 1
done
[[ $launched == *'caller pid '*' image \"C:\\\\Program Files\\\\Tallowen\\\\tallowenctl.exe\"'* ]] ||
  fail "the launch's information event does not name tallowenctl.exe as its caller: $launched"
echo "ok: $launched"
for _ in $(seq 10); do
  ctl start "$win_dir\\tallowenctl.exe" x
  refused=$(latest_event warn "start refused: digest not allowed: ")
  [[ $refused == *'caller pid '*'tallowenctl.exe'* ]] && break
  sleep 1
done
[[ $refused == *'caller pid '*'tallowenctl.exe'* ]] ||
  fail "the refusal's warning event does not name its caller: $refused"
echo "ok: $refused"
reply=$(curl -sS --max-time 20 -X POST http://127.0.0.1:47890/stop) || fail "curl stop"
for _ in $(seq 50); do
  stopped=$(tr -d '\r' <"$work/services.log" | grep ':trace:eventlog:ReportEventW L"stop: ' | tail -n 1)
  [[ $stopped == *'caller unavailable'* ]] && break
  sleep 0.1
done
[[ $stopped == *'caller unavailable'* ]] ||
  fail "a native client's stop is not recorded as unavailable: $stopped"
echo "ok: $stopped"

ctl start "$win_dir\\$demo_name" "err:running;wait"
expect_eq "start of a waiting child" "$code" 0
ctl stop
expect_eq "stop" "$out:$code" ":0"

echo "== uninstall while running"
ctl uninstall
expect_eq "uninstall exit code" "$code" 0
echo "$out"
expect_eq "service process after uninstall" "$(value alive "$(scm alive "$service_pid")")" no
ctl status
expect_refusal "status after uninstall" 8 "not installed"
if wine reg query "$event_key" </dev/null >/dev/null 2>&1; then fail "event source key left behind"; fi
echo "ok: event source removed"
ctl ping
expect_eq "ping after uninstall" "$code" 3

echo "== delayed automatic start"
ctl install --start delayed-auto
expect_eq "install --start delayed-auto" "$code" 0
[[ -z $err ]] || echo "note: $err"
config=$(scm config)
expect_eq "start type (auto)" "$(value start_type "$config")" 2
ctl status
if [[ -n $(value delayed_auto_start "$config") ]]; then
  expect_eq "delayed auto-start flag" "$(value delayed_auto_start "$config")" 1
  expect_eq "status start type (delayed)" "$(field 'start type' "$out")" delayed-auto
else
  # Wine's manager knows neither the setting nor its query (124, invalid level).
  echo "note: the manager does not answer the delayed auto-start query"
  expect_eq "status start type" "$(field 'start type' "$out")" auto
fi
ctl uninstall
expect_eq "uninstall of the stopped service" "$code" 0

if [[ -n $rules_exe ]]; then
  echo "== caller rules"
  cp "$rules_exe" "$ctl_dir/TallowenHelperService.exe"
  ctl install
  expect_eq "install of the service built with rules" "$code" 0
  wait_for_quiet_port
  started=$(scm start 20) || fail "start: $started"
  ctl status
  expect_eq "status caller rules" "$(field 'caller rules' "$out")" on
  expect_eq "status start rules" "$(field start "$out")" group=administrators
  reply=$(curl -sS --max-time 20 -w ' %{http_code}' -H 'Content-Type: application/json' \
    --data-binary "{\"path\": \"C:\\\\x.exe\", \"arg\": \"\"}" http://127.0.0.1:47890/start) ||
    fail "curl start"
  expect_eq "a native client's start" "$reply" \
    "The caller is not allowed to start: it could not be identified (unavailable) 403"
  for _ in $(seq 10); do
    ctl start "$win_dir\\$demo_name" "err:allowed"
    [[ $code != 4 ]] && break  # 403: its lookup passed its bound on a busy machine
    sleep 1
  done
  expect_eq "a wine client's start (an administrator)" "$out:$code" ":0"
  ctl stop
  expect_eq "stops are open" "$code" 0
  ctl uninstall
  expect_eq "uninstall" "$code" 0
fi

echo "PASS"
