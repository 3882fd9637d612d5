#!/usr/bin/env bash
# A Slurm cluster of two compute hosts and a controller on this machine, and
# examples/slurm_sweep.m spreading Kelvane sweeps over it
# (tests/octave/slurm_cluster_cases.m says what is checked).
#
# Each host is a network and UTS namespace of its own (its own address and
# host name), joined by veth pairs to a bridge in a further namespace; the
# addresses exist only inside those namespaces, so no packet can leave them.
# Jobs are authenticated by munge: each host runs its own munged with the
# cluster's key (in a mount namespace of its own, at the path slurm.conf
# names), and the controller refuses a client whose munged has another key.
# A third host, in partition ghost, never starts (its address is the
# controller's loopback), and partition closed is down. A small tmpfs in the
# shared folder is the full folder of one case. Everything the test makes (namespaces, daemons and
# their jobs, the user-less temporary folder) is removed on every way out,
# Ctrl+C and kill included, and every wait has a deadline.
#
# Usage: slurm_cluster_test.sh MODULE_DIR EXAMPLES_DIR CASES_DIR [ENTRY]
# The client runs exit(ENTRY()) from CASES_DIR/ENTRY.m (default
# slurm_cluster_cases; make bench-cluster runs bench/cluster_overhead.m).
# Exits 77 (reported as skipped) where it cannot run: not root, no network
# namespaces, or no Slurm or munge.
set -euo pipefail

module_dir=$(cd "$1" && pwd)
examples_dir=$(cd "$2" && pwd)
cases_dir=$(cd "$3" && pwd)
entry=${4:-slurm_cluster_cases}
data_dir=$(cd "$examples_dir/../data" && pwd)

skip() { echo "cluster test skipped: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "it needs root to make network namespaces"
for tool in ip nsenter unshare setpriv munged mungekey slurmctld slurmd sbatch squeue octave-cli; do
  command -v "$tool" >/dev/null || skip "no $tool (scripts/ensure-deps.sh cluster installs it)"
done

# Names unique to this run, so that two builds can run the test at once.
run="kvc$$"
bridge_ns="$run-net" controller_ns="$run-ctl"
hosts=(host1 host2)
host_ns=("$run-host1" "$run-host2")
subnet=10.213.7           # only inside this run's namespaces
controller_address=$subnet.1
host_address=("$subnet.11" "$subnet.12")
namespaces=()
started=()
work=""
full=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  exec 2>/dev/null   # no "Killed" notices for the processes ended here
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  # Whatever still runs in the namespaces (job steps, the client) goes too;
  # what TERM did not end in 5 s (Octave waiting in system()), KILL does.
  local deadline=$((SECONDS + 5)) left
  while :; do
    left=()
    for ns in "${namespaces[@]}"; do left+=($(ip netns pids "$ns" 2>/dev/null)); done
    ((${#left[@]} == 0)) && break
    if ((SECONDS >= deadline + 5)); then
      echo "processes left in the namespaces: ${left[*]}"; status=1; break
    fi
    ((SECONDS >= deadline)) && kill -KILL "${left[@]}" 2>/dev/null
    sleep 0.1
  done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [[ -n $full ]] && umount "$full"
  [[ -n $work ]] && rm -rf "$work"
  if ip netns list | grep -q "^$run-" || [[ -n $work && -e $work ]]; then
    echo "the test could not remove all it made (namespaces $run-*, $work)"; status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT
trap 'echo "terminated"; exit 143' TERM

# A folder every host sees at one path: the cluster's shared file system.
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-cluster.XXXXXX")
chmod 755 "$work"

# --- network -----------------------------------------------------------------
make_namespace() { ip netns add "$1"; namespaces+=("$1"); ip -n "$1" link set lo up; }

make_namespace "$bridge_ns" || skip "ip netns add does not work here"
ip -n "$bridge_ns" link add br0 type bridge
ip -n "$bridge_ns" link set br0 up
attach() {  # NAMESPACE ADDRESS PORT_NAME
  make_namespace "$1"
  ip -n "$bridge_ns" link add "$3" type veth peer name eth0 netns "$1"
  ip -n "$bridge_ns" link set "$3" master br0 up
  ip -n "$1" addr add "$2/24" dev eth0
  ip -n "$1" link set eth0 up
}
attach "$controller_ns" "$controller_address" port0
for i in "${!hosts[@]}"; do attach "${host_ns[i]}" "${host_address[i]}" "port$((i + 1))"; done

# --- munge: the cluster's key on the controller and each host, and an -------
# intruder's. Keys readable by root alone (mungekey makes them 0600); sockets
# open to all. Each munged has a folder of its own for its socket.
mkdir -m 755 "$work/munge"
mungekey --create --keyfile="$work/munge/cluster.key" >/dev/null
mungekey --create --keyfile="$work/munge/intruder.key" >/dev/null
start_munged() {  # NAME NAMESPACE KEY
  mkdir -m 755 "$work/munge/$1"
  ip netns exec "$2" munged --foreground --force \
    --socket="$work/munge/$1/socket" --key-file="$work/munge/$3.key" \
    --pid-file="$work/munge/$1/pid" --log-file="$work/munge/$1/log" \
    --seed-file="$work/munge/$1/seed" </dev/null >>"$work/munge/$1/out" 2>&1 &
  started+=($!)
}
start_munged cluster "$controller_ns" cluster
start_munged intruder "$controller_ns" intruder
for i in "${!hosts[@]}"; do start_munged "${hosts[i]}" "${host_ns[i]}" cluster; done

# --- Slurm -------------------------------------------------------------------
cpus=2
write_slurm_conf() {  # FILE MUNGE_SOCKET
  {
    echo "ClusterName=kelvane-test"
    echo "SlurmctldHost=ctl($controller_address)"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "AuthInfo=socket=$2"
    echo "SlurmUser=root"
    echo "StateSaveLocation=$work/ctl/state"
    echo "SlurmctldPidFile=$work/ctl/slurmctld.pid"
    echo "SlurmctldLogFile=$work/ctl/slurmctld.log"
    echo "SlurmdSpoolDir=$work/%n/spool"
    echo "SlurmdPidFile=$work/%n/slurmd.pid"
    echo "SlurmdLogFile=$work/%n/slurmd.log"
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "JobCompType=jobcomp/none"
    echo "SchedulerType=sched/builtin"
    echo "SelectType=select/cons_tres"
    echo "SelectTypeParameters=CR_CPU"
    echo "MpiDefault=none"
    echo "ReturnToService=2"
    echo "SlurmdTimeout=6"
    echo "SlurmctldTimeout=10"
    echo "MessageTimeout=5"
    echo "KillWait=2"
    echo "InactiveLimit=0"
    for i in "${!hosts[@]}"; do
      echo "NodeName=${hosts[i]} NodeAddr=${host_address[i]} CPUs=$cpus State=UNKNOWN"
    done
    echo "NodeName=host3 NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN"
    echo "PartitionName=kelvane Nodes=$(IFS=,; echo "${hosts[*]}") Default=YES MaxTime=30 State=UP"
    echo "PartitionName=closed Nodes=$(IFS=,; echo "${hosts[*]}") MaxTime=30 State=DOWN"
    echo "PartitionName=ghost Nodes=host3 MaxTime=30 State=UP"
  } >"$1"
}
mkdir -p "$work/ctl/state"
# Read by the client, which runs as nobody (slurmctld keeps the mode).
install -m 644 /dev/null "$work/ctl/slurmctld.log"
for host in "${hosts[@]}"; do mkdir -p "$work/$host/spool"; done
write_slurm_conf "$work/slurm.conf" "$work/munge/cluster/socket"
write_slurm_conf "$work/intruder.conf" "$work/munge/intruder/socket"
export SLURM_CONF="$work/slurm.conf"

wait_for() {  # SECONDS DESCRIPTION COMMAND...
  local deadline=$((SECONDS + $1)) what=$2; shift 2
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then echo "timed out waiting for $what"; return 1; fi
    sleep 0.2
  done
}
for name in cluster intruder "${hosts[@]}"; do
  wait_for 20 "munged ($name)" test -S "$work/munge/$name/socket"
done

# nsenter, not ip netns exec: that one mounts a sysfs of the namespace's own,
# which hides the cgroup file systems that slurmd reads. A host's mount
# namespace puts its own munged's socket folder where slurm.conf looks. Each
# program execs the next, so the daemon's pid is the one $! gives.
start_on_host() {  # NAMESPACE HOSTNAME LOG COMMAND...
  local ns=$1 name=$2 log=$3; shift 3
  nsenter --net="/run/netns/$ns" unshare --uts --mount sh -c '
    if [ "$0" != ctl ]; then mount --bind "$1/$0" "$1/cluster" || exit 1; fi
    shift; hostname "$0" && exec "$@"' "$name" "$work/munge" "$@" \
    </dev/null >>"$log" 2>&1 &
  started+=($!)
}
start_controller() { start_on_host "$controller_ns" ctl "$work/ctl/out" slurmctld -D -i -f "$SLURM_CONF"; }
start_controller
controller=$!
for i in "${!hosts[@]}"; do
  start_on_host "${host_ns[i]}" "${hosts[i]}" "$work/${hosts[i]}/out" \
    slurmd -D -N "${hosts[i]}" -f "$SLURM_CONF"
done

nodes_idle() {
  local states
  states=$(ip netns exec "$controller_ns" timeout 10 sinfo -h -N -o '%t' -p kelvane)
  [[ $(grep -c '^idle$' <<<"$states") -eq ${#hosts[@]} ]]
}
if ! wait_for 60 "both hosts to be idle" nodes_idle; then
  ip netns exec "$controller_ns" timeout 10 sinfo -N || true
  tail -n 20 "$work/ctl/slurmctld.log" "$work"/host*/slurmd.log || true
  exit 1
fi
echo "cluster up: controller ctl ($controller_address), hosts ${hosts[*]} (${host_address[*]})"

# --- the cases, from a client on the controller's host ----------------------
# The client, and so the jobs, run as nobody, as a user's would: the module
# and the examples must be readable, and the shared folder and home writable,
# by that user.
# What the hosts and the client run is copied into the test's own folder,
# so that it does not matter whether nobody may enter the checkout's path.
user=nobody group=$(id -gn nobody)
mkdir "$work/shared" "$work/home" "$work/tree" "$work/tree/module" "$work/tree/cases"
cp "$module_dir"/Kelvane.mex "$module_dir"/*.m "$work/tree/module/"
cp -r "$examples_dir" "$work/tree/examples"
cp -r "$data_dir" "$work/tree/data"
cp "$cases_dir/$entry.m" "$cases_dir/slurm_share_wrapper.sh" "$work/tree/cases/"
chmod -R a+rX "$work/tree"
chown "$user:$group" "$work/shared" "$work/home"
# The full folder: 1 MiB, mounted after the daemons' mount namespaces were
# made (only the client sees it).
mkdir "$work/shared/full"
mount -t tmpfs -o size=1m,mode=700,uid="$(id -u "$user")",gid="$(id -g "$user")" \
  kelvane-full "$work/shared/full"
full=$work/shared/full

# The last case takes a host away: once share 2 of a run in shared/lost has
# started (the share writes its host's name first), every process in that
# host's namespace is killed, and the run must end with an error that names
# the host.
take_host_away() {  # CLIENT_PID
  local started host i
  while kill -0 "$1" 2>/dev/null; do
    for started in "$work"/shared/lost/*/share_2.host; do
      [[ -s $started ]] || continue
      host=$(<"$started")
      for i in "${!hosts[@]}"; do
        if [[ ${hosts[i]} == "$host" ]]; then
          kill -KILL $(ip netns pids "${host_ns[i]}") 2>/dev/null
        fi
      done
      return
    done
    sleep 0.1
  done
}

# One case stops the controller once a run in shared/ctlkill has submitted
# its job and share 1 has started, and starts it again (with its saved
# state) when shared/restart-controller appears. SIGTERM, on which
# slurmctld saves its state and exits: after SIGKILL the jobs of its last
# seconds may be lost and their ids given again, and a host that still
# knows the old job of that id is drained ("Duplicate jobid").
# Share 1 is then held (SIGSTOP) until the call has given the run up (its
# live marker gone), so that it ends after the call however fast the
# machine runs its steps. It is stopped once it has used 1.5 s of CPU, past
# Octave's start (about 1 s here, most of it the BLAS's threads) and so
# most likely in its steps, or after 10 s: stopped anywhere, it must write
# nothing once it goes on.
hold_share_1() {  # CLIENT_PID RUN_FOLDER: stops share 1, prints its pid
  local pid deadline=$((SECONDS + 10)) enough
  enough=$(($(getconf CLK_TCK) * 3 / 2))
  while kill -0 "$1" 2>/dev/null; do
    for pid in $(pgrep -f '[s]hare_start[.]m'); do
      [[ $(readlink -f "/proc/$pid/cwd" 2>/dev/null) == "$2" ]] || continue
      if ((SECONDS >= deadline)) ||
         (($(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0) >= enough)); then
        kill -STOP "$pid" 2>/dev/null && echo "$pid"
        return
      fi
    done
    ((SECONDS < deadline + 20)) || return
    sleep 0.05
  done
}

lose_controller() {  # CLIENT_PID
  local started folder share deadline
  while kill -0 "$1" 2>/dev/null; do
    for started in "$work"/shared/ctlkill/*/share_1.host; do
      [[ -e $started ]] || continue
      folder=$(readlink -f "${started%/share_1.host}")
      kill -TERM "$controller" 2>/dev/null
      share=$(hold_share_1 "$1" "$folder") || share=""
      deadline=$((SECONDS + 20))
      while [[ -e /proc/$controller && $(awk '{print $3}' "/proc/$controller/stat") != Z ]] &&
            ((SECONDS < deadline)); do
        sleep 0.1
      done
      deadline=$((SECONDS + 120))
      while kill -0 "$1" 2>/dev/null && [[ -e $folder/live ]] && ((SECONDS < deadline)); do
        sleep 0.1
      done
      [[ -n $share ]] && kill -CONT "$share" 2>/dev/null
      while kill -0 "$1" 2>/dev/null && [[ ! -e $work/shared/restart-controller ]]; do
        sleep 0.1
      done
      kill -0 "$1" 2>/dev/null && start_controller
      return
    done
    sleep 0.1
  done
}

# In the background, with wait: bash runs the INT and TERM traps (and so the
# clean-up) only once a foreground command has ended.
ip netns exec "$controller_ns" \
  setpriv --reuid="$user" --regid="$group" --clear-groups \
  env HOME="$work/home" \
  KELVANE_CLUSTER_FOLDER="$work/shared" \
  KELVANE_FULL_FOLDER="$full" \
  KELVANE_SHARE_WRAPPER="$work/tree/cases/slurm_share_wrapper.sh" \
  KELVANE_INTRUDER_CONF="$work/intruder.conf" \
  KELVANE_CONTROLLER_LOG="$work/ctl/slurmctld.log" \
  timeout -k 10 600 octave-cli --no-gui --no-history --norc --quiet --eval "
    addpath('$work/tree/module', '$work/tree/examples', '$work/tree/cases');
    exit($entry())" &
client=$!
take_host_away "$client" &
started+=("$client" $!)
lose_controller "$client" &
started+=($!)
status=0
wait "$client" 2>/dev/null || status=$?
if ((status != 0)); then
  echo "--- slurmctld log (last lines)"; tail -n 30 "$work/ctl/slurmctld.log" || true
fi
exit "$status"
