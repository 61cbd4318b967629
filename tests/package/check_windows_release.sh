#!/usr/bin/env bash
# The Windows release packages script/package made: every signature checked against the signing
# certificate (and refused against another), the MSI's tables as Windows Installer will read them
# (what wine cannot show), then the MSI under wine's msiexec and service manager: a silent install
# (demand start), the service started and answering /ping, an upgrade to a newer version asking
# for automatic start, another without asking (the start type remembered), an older version
# refused, and an uninstall that leaves nothing behind.
# Run it in a network namespace of its own: the service binds 127.0.0.1:47890.
# Usage: check_windows_release.sh PACKAGE_DIR VERSION DIGEST CA_CERT_PEM|- WORK_DIR
#   CA_CERT_PEM "-": the packages are unsigned (only the absence of signatures is checked).
set -euo pipefail
export LC_ALL=C  # listings sorted byte-wise

packages=$(realpath "$1")
version=$2
digest=$(tr 'A-F' 'a-f' <<<"$3")
ca=$4
work=$5
here=$(cd "$(dirname "$0")" && pwd)
build_msi=$here/../../packaging/windows/build-msi
source "$here/../wine_service/checks.sh"

zip=$packages/TallowenHelperService-$version-win64.zip
msi=$packages/TallowenHelperService-$version-x64.msi
service=TallowenHelperService
upgrade_code='{7E3C1B52-4D0A-4F6E-9B8E-2A61C0D5F3A9}'
shipped="LICENSE.txt TallowenHelperService.exe admin-guide.txt tallowenctl.exe"

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")  # wine wants an absolute prefix
prefix=$work/prefix
trap 'wine_end "$prefix"' EXIT

# The next versions: the same files under a higher patch number.
IFS=. read -r major minor patch <<<"$version"
next=$major.$minor.$((patch + 1))
after_next=$major.$minor.$((patch + 2))

echo "== contents"
unzip -q "$zip" -d "$work/zip"
listing=$(cd "$work/zip" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
expect_eq "zip contents" "$listing" \
  "$(for f in $shipped; do printf '%s ' "TallowenHelperService-$version-win64/$f"; done)"
msiextract -C "$work/msi-files" "$msi" >/dev/null
listing=$(cd "$work/msi-files" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
expect_eq "MSI contents" "$listing" "$(for f in $shipped; do printf '%s ' "Tallowen/$f"; done)"
for f in $shipped; do
  cmp -s "$work/zip/TallowenHelperService-$version-win64/$f" "$work/msi-files/Tallowen/$f" ||
    fail "$f differs between the zip and the MSI"
done
echo "ok: the zip and the MSI ship the same files"

echo "== signatures"
signed=("$msi" "$work/zip/TallowenHelperService-$version-win64/"*.exe
        "$work/msi-files/Tallowen/"*.exe)
if [[ $ca == - ]]; then
  for f in "${signed[@]}"; do
    if osslsigncode extract-signature -in "$f" -out "$work/sig" >/dev/null 2>&1; then
      fail "$f carries a signature in an unsigned build"
    fi
  done
  echo "ok: nothing signed"
else
  # A certificate of the same name that did not sign: verification must name the real signer.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other.key" -out "$work/other.pem" \
    -days 1 -subj "/CN=$(openssl x509 -noout -subject -nameopt multiline -in "$ca" |
                         sed -n 's/^ *commonName *= //p')" 2>/dev/null
  for f in "${signed[@]}"; do
    out=$(osslsigncode verify -CAfile "$ca" -in "$f" 2>&1) || fail "$f: $out"
    grep -q "Signature verification: ok" <<<"$out" || fail "$f: $out"
    grep -qi "sha256" <<<"$out" || fail "$f: not a SHA-256 signature: $out"
    if osslsigncode verify -CAfile "$work/other.pem" -in "$f" >/dev/null 2>&1; then
      fail "$f verifies against a certificate that did not sign it"
    fi
    echo "ok: signed, SHA-256: ${f#"$work/"}"
  done
fi

echo "== the installer's tables"
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
# row TABLE KEY: the row whose first column is KEY, tab-separated.
row() { table "$1" | awk -F'\t' -v k="$2" '$1 == k'; }
tab=$'\t'
props=$(table Property)
grep -qxF "UpgradeCode$tab$upgrade_code" <<<"$props" || fail "UpgradeCode: $props"
grep -qxF "ProductCode$tab{$("$build_msi" --product-code "$version")}" <<<"$props" ||
  fail "ProductCode: $props"
grep -qxF "ProductVersion$tab$version" <<<"$props" || fail "ProductVersion: $props"
# The guide that ships writes both codes down for administrators' detection rules.
guide=$work/msi-files/Tallowen/admin-guide.txt
grep -qF "| ProductCode of $version | \`{$("$build_msi" --product-code "$version")}\` |" "$guide" ||
  fail "the administrator's guide does not give the ProductCode of $version"
grep -qF "\`$upgrade_code\`" "$guide" || fail "the administrator's guide does not give the UpgradeCode"
grep -qxF "ALLUSERS${tab}1" <<<"$props" || fail "not per machine: $props"
grep -q "^SecureCustomProperties$tab.*START_TYPE" <<<"$props" || fail "START_TYPE not secure: $props"
echo "ok: codes, version, per machine"
summary=$(msiinfo suminfo "$msi")
grep -qx "Template: x64;1033" <<<"$summary" || fail "not an x64 package: $summary"
echo "ok: x64 package"
expect_eq "install folder" "$(row Directory INSTALLDIR)" "INSTALLDIR${tab}ProgramFiles64Folder${tab}Tallowen"

description="Launches the one executable pinned by its SHA-256 for local clients, stops it and keeps its standard error, over HTTP on 127.0.0.1:47890."
# Own process (16), demand (3) or auto (2), normal error control, LocalSystem, no arguments:
# Windows Installer registers the component's key file, the service executable, as the image
# path, and writes it quoted (wine does not: below).
for entry in ServiceDemand:3 ServiceAuto:2; do
  component=${entry%:*}
  expect_eq "ServiceInstall $component" "$(row ServiceInstall "$component")" \
    "$component$tab$service${tab}Tallowen Helper Service${tab}16$tab${entry#*:}${tab}1$tab$tab${tab}LocalSystem$tab$tab$tab$component$tab$description"
  key=$(row Component "$component" | cut -f6)
  expect_eq "$component key file" "$(row File "$key" | cut -f2,3)" "$component${tab}TallowenHelperService.exe"
  expect_eq "$component failure actions" "$(row MsiServiceConfigFailureActions "Restart$component")" \
    "Restart$component$tab$service${tab}1${tab}86400$tab$tab${tab}1[~]1[~]1${tab}5000[~]10000[~]60000$tab$component"
  expect_eq "$component failure actions on an error stop" "$(row MsiServiceConfig "RestartOnError$component")" \
    "RestartOnError$component$tab$service${tab}1${tab}4${tab}1$tab$component"
done
expect_eq "demand component's condition" "$(row Component ServiceDemand | cut -f5)" 'NOT (START_TYPE ~= "auto")'
expect_eq "auto component's condition" "$(row Component ServiceAuto | cut -f5)" 'START_TYPE ~= "auto"'
# Stop on install and uninstall, delete on uninstall; the automatic one also starts on install.
expect_eq "ServiceControl demand" "$(row ServiceControl ServiceDemand)" "ServiceDemand$tab$service${tab}162$tab${tab}1${tab}ServiceDemand"
expect_eq "ServiceControl auto" "$(row ServiceControl ServiceAuto)" "ServiceAuto$tab$service${tab}163$tab${tab}1${tab}ServiceAuto"

sequence=$(table InstallExecuteSequence | sort -t"$tab" -k3,3n | cut -f1 | tr '\n' ' ')
[[ $sequence == *" InstallServices MsiConfigureServices StartServices "* ]] ||
  fail "MsiConfigureServices is not between InstallServices and StartServices: $sequence"
[[ $sequence == *" InstallValidate RemoveExistingProducts InstallInitialize "* ]] ||
  fail "an older version is not removed before this one installs: $sequence"
[[ $sequence == *" AppSearch RestoreStartType DefaultStartType LaunchConditions "* ]] ||
  fail "the start type is not settled before the launch conditions: $sequence"
echo "ok: sequence"

registry=$(table Registry | cut -f2-)
event_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\TallowenHelperService'
grep -qxF "2$tab$event_key${tab}EventMessageFile$tab#%[INSTALLDIR]TallowenHelperService.exe${tab}EventSource" <<<"$registry" ||
  fail "EventMessageFile: $registry"
grep -qxF "2$tab$event_key${tab}TypesSupported$tab#7${tab}EventSource" <<<"$registry" ||
  fail "TypesSupported: $registry"
echo "ok: event source (REG_EXPAND_SZ message file, types 7)"

upgrade=$(table Upgrade)
grep -qxF "$upgrade_code$tab$tab$version$tab${tab}1$tab${tab}WIX_UPGRADE_DETECTED" <<<"$upgrade" ||
  fail "older versions are not upgraded: $upgrade"
grep -qxF "$upgrade_code$tab$version$tab$tab${tab}2$tab${tab}WIX_DOWNGRADE_DETECTED" <<<"$upgrade" ||
  fail "newer versions are not detected: $upgrade"
grep -q "^NOT WIX_DOWNGRADE_DETECTED$tab" <<<"$(table LaunchCondition)" ||
  fail "a downgrade is not refused: $(table LaunchCondition)"
echo "ok: upgrade rules"

echo "== under wine"
"$build_msi" "$next" "$work/msi-files/Tallowen" "$work/next.msi"
"$build_msi" "$after_next" "$work/msi-files/Tallowen" "$work/after-next.msi"
cp "$msi" "$work/release.msi"
wine_boot "$prefix" "$work/services.log"
install_dir="$prefix/drive_c/Program Files/Tallowen"
service_key="HKLM\\System\\CurrentControlSet\\Services\\$service"
settings_key='HKLM\Software\Tallowen\HelperService'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# msiexec ARGS...: runs wine's msiexec silently with a log; its exit code in $code.
msiexec() {
  local log
  log="$work/msiexec-$(date +%s%N).log"
  set +e
  wine msiexec "$@" /qn /l*v "$(winepath -w "$log")" </dev/null >/dev/null 2>&1
  code=$?
  set -e
  last_log=$log
}
reg_value() {  # reg_value KEY NAME: the value's type and data, as reg query prints them
  wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *\(REG_[A-Z_]*\) *\(.*\)$/\1 \2/p"
}
has_key() { wine reg query "$1" </dev/null >/dev/null 2>&1; }
ping_answer() {
  curl -s --max-time 10 "http://127.0.0.1:47890/ping" || true
}
ctl() {
  wine "$install_dir/tallowenctl.exe" "$@" </dev/null 2>&1 | tr -d '\r'
}
# expect_running WHAT: the service runs and answers ping (directly and through tallowenctl).
expect_running() {
  local status
  status=$(ctl status)
  [[ $status == *"state: RUNNING"* ]] || fail "$1: not running: $status"
  expect_eq "$1: /ping" "$(ping_answer)" "$digest"
  expect_eq "$1: tallowenctl ping" "$(ctl ping)" "$digest"
}
expect_installed() {  # expect_installed WHAT VERSION START(demand|auto) START_DWORD
  local files
  files=$(cd "$install_dir" && ls | tr '\n' ' ')
  expect_eq "$1: installed files" "$files" "$shipped "
  for f in $shipped; do
    cmp -s "$install_dir/$f" "$work/msi-files/Tallowen/$f" || fail "$1: $f is not the packaged one"
  done
  expect_eq "$1: service type" "$(reg_value "$service_key" Type)" "REG_DWORD 0x10"
  expect_eq "$1: start type" "$(reg_value "$service_key" Start)" "REG_DWORD $4"
  expect_eq "$1: account" "$(reg_value "$service_key" ObjectName)" "REG_SZ LocalSystem"
  expect_eq "$1: description" "$(reg_value "$service_key" Description)" "REG_SZ $description"
  local image
  image=$(reg_value "$service_key" ImagePath)
  case $image in
    *'"C:\Program Files\Tallowen\TallowenHelperService.exe"') echo "ok: $1: image path quoted" ;;
    *' C:\Program Files\Tallowen\TallowenHelperService.exe')
      echo "note: $1: wine's msiexec registers the image path unquoted: $image" ;;
    *) fail "$1: image path: $image" ;;
  esac
  local message_file
  message_file=$(reg_value "HKLM\\$event_key" EventMessageFile)
  # Wine stores a "#%" value as REG_SZ; Windows as REG_EXPAND_SZ (the table says which).
  [[ $message_file =~ ^REG_(EXPAND_)?SZ\ C:\\Program\ Files\\Tallowen\\TallowenHelperService\.exe$ ]] ||
    fail "$1: EventMessageFile: $message_file"
  expect_eq "$1: TypesSupported" "$(reg_value "HKLM\\$event_key" TypesSupported)" "REG_DWORD 0x7"
  expect_eq "$1: remembered start type" "$(reg_value "$settings_key" StartType)" "REG_SZ $3"
  local code_now
  code_now="{$("$build_msi" --product-code "$2")}"
  expect_eq "$1: registered version" "$(reg_value "$uninstall_key\\$code_now" DisplayVersion)" "REG_SZ $2"
  [[ $(ctl status) == *"start type: $3"* ]] || fail "$1: tallowenctl status: $(ctl status)"
}

msiexec /i "$(winepath -w "$work/release.msi")" START_TYPE=sometimes
[[ $code != 0 ]] || fail "a mistyped START_TYPE was accepted"
has_key "$service_key" && fail "a refused install registered the service"
echo "ok: START_TYPE=sometimes refused (exit code $code)"

msiexec /i "$(winepath -w "$work/release.msi")"
expect_eq "install $version: exit code" "$code" 0
expect_installed "install $version" "$version" demand 0x3
[[ $(ctl status) == *"state: STOPPED"* ]] || fail "a demand-start service runs after install"
wait_for_quiet_port
wine sc start "$service" </dev/null >/dev/null
expect_running "install $version, started through the service manager"

msiexec /i "$(winepath -w "$work/next.msi")" START_TYPE=auto
expect_eq "upgrade to $next with START_TYPE=auto: exit code" "$code" 0
expect_installed "upgrade to $next" "$next" auto 0x2
has_key "$uninstall_key\\{$("$build_msi" --product-code "$version")}" && fail "$version still registered"
expect_running "upgrade to $next (started by the installer)"

msiexec /i "$(winepath -w "$work/after-next.msi")"
expect_eq "upgrade to $after_next: exit code" "$code" 0
expect_installed "upgrade to $after_next, start type remembered" "$after_next" auto 0x2
expect_running "upgrade to $after_next"

msiexec /i "$(winepath -w "$work/release.msi")"
[[ $code != 0 ]] || fail "the older $version was installed over $after_next"
# Wine's log has no launch condition's text, but shows the rule that refused it.
grep -q "WIX_DOWNGRADE_DETECTED = {$("$build_msi" --product-code "$after_next")}" "$last_log" ||
  fail "the installed newer version is not what refused it: $last_log"
expect_installed "after the refused $version" "$after_next" auto 0x2
expect_running "after the refused $version"
echo "ok: older $version refused (exit code $code)"

msiexec /x "$(winepath -w "$work/after-next.msi")"
expect_eq "uninstall: exit code" "$code" 0
[[ ! -e $install_dir ]] || fail "left behind: $(ls -la "$install_dir")"
has_key "$service_key" && fail "the service's key is left"
has_key "HKLM\\$event_key" && fail "the event source is left"
has_key "$settings_key" && fail "the remembered start type is left"
has_key "$uninstall_key\\{$("$build_msi" --product-code "$after_next")}" && fail "still registered"
sc_query=$(wine sc query "$service" </dev/null 2>&1 | tr -d '\r' || true)
[[ $sc_query != *RUNNING* && $sc_query != *STOPPED* ]] || fail "the manager still knows it: $sc_query"
[[ -z $(ping_answer) ]] || fail "something still answers /ping"
echo "ok: uninstall left no file, service, event source or setting"
echo "PASS"
