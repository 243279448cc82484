"""The highly available and the sharded forms of prometheus.yml
(monitoring/ha/, monitoring/sharded/) hold the shipped scrape jobs and rule
files of monitoring/prometheus.yml as that file has them, but for what makes
each form: the paths one folder up, and in the sharded form the two steps
that keep a shard's hosts in each job of the host files, whose modulus is the number of shard files and
whose number is the file's. A change of the shipped jobs that is not made
in the forms too is refused here; --write writes the shipped jobs into the
forms (each form's text from its scrape_configs: on is replaced).

Run from the repository root: scripts/kit-python tests/monitoring/forms_agree.py [--write]
"""

import glob
import json
import os
import re
import sys

import yaml

from testkit.common import REPO

MONITORING = os.path.join(REPO, "monitoring")


def load(path):
    with open(path) as f:
        return yaml.safe_load(f)


def one_folder_down(shipped):
    """The shipped file's jobs and rule files as a file one folder below reads them."""
    # Through JSON, so that what the YAML merge keys share is copied apart.
    jobs = json.loads(json.dumps(shipped["scrape_configs"]))
    for job in jobs:
        for sd in job.get("file_sd_configs", []):
            sd["files"] = ["../" + f for f in sd["files"]]
    return jobs, ["../" + f for f in shipped["rule_files"]]


def peers(form):
    """The Alertmanager peers a form sends its alerts to."""
    return [t for am in (form.get("alerting") or {}).get("alertmanagers", [])
            for static in am.get("static_configs", []) for t in static.get("targets", [])]


def with_peers(jobs, form):
    """The jobs, with the job that scrapes Alertmanager asking the form's own
    peers: each form scrapes the Alertmanagers it sends to."""
    jobs = json.loads(json.dumps(jobs))
    for job in jobs:
        if job.get("job_name") == "alertmanager":
            job["static_configs"] = [{"targets": peers(form)}]
    return jobs


def shard_steps(job, shards, number):
    """The job without its first two relabelling steps, once they are the
    hashmod over the address and the keep of this shard's number."""
    steps = job.get("relabel_configs", [])
    want = [{"source_labels": ["__address__"], "modulus": shards, "target_label": "__tmp_shard",
             "action": "hashmod"},
            {"source_labels": ["__tmp_shard"], "regex": str(number), "action": "keep"}]
    if steps[:2] != want:
        return None
    return dict(job, relabel_configs=steps[2:])


def faults():
    shipped = load(os.path.join(MONITORING, "prometheus.yml"))
    jobs, rules = one_folder_down(shipped)
    found = []
    forms = [(os.path.join(MONITORING, "ha", "prometheus.yml"), None)]
    shard_files = sorted(glob.glob(os.path.join(MONITORING, "sharded", "prometheus-*.yml")))
    for path in shard_files:
        number = re.fullmatch(r"prometheus-(\d+)\.yml", os.path.basename(path))
        forms.append((path, int(number.group(1)) if number else -1))
    if sorted(n for _, n in forms[1:]) != list(range(len(shard_files))):
        found.append(f"the shard files are not numbered 0 to {len(shard_files) - 1}: {shard_files}")
    for path, number in forms:
        name = os.path.relpath(path, REPO)
        form = load(path)
        have = form.get("scrape_configs", [])
        if number is not None:
            # The hosts' jobs are split; the monitoring's own parts (static
            # targets: each shard's exporter and Prometheus, the
            # Alertmanager) are scraped by every shard.
            have = [shard_steps(job, len(shard_files), number) if "file_sd_configs" in job else job
                    for job in have]
            if None in have:
                found.append(f"{name}: a job does not begin with the hashmod and keep of shard {number} "
                             f"of {len(shard_files)}")
                continue
        if have != with_peers(jobs, form):
            found.append(f"{name}: its scrape jobs are not those of monitoring/prometheus.yml "
                         "(--write writes them in)")
        if form.get("rule_files") != rules:
            found.append(f"{name}: rule_files {form.get('rule_files')}, not {rules}")
    return found


def write():
    with open(os.path.join(MONITORING, "prometheus.yml")) as f:
        shipped = f.read()
    jobs = shipped[shipped.index("\nscrape_configs:") + 1:].replace("- targets/*.yml", "- ../targets/*.yml")
    shards = sorted(glob.glob(os.path.join(MONITORING, "sharded", "prometheus-*.yml")))
    for path in [os.path.join(MONITORING, "ha", "prometheus.yml")] + shards:
        with open(path) as f:
            text = f.read()
        # The job that scrapes Alertmanager asks the form's own peers.
        targets = ", ".join(f"'{t}'" for t in peers(yaml.safe_load(text)))
        mine = re.sub(r"(  - job_name: alertmanager\n(?:    .*\n)*?      - targets: )\[.*\]",
                      lambda m: f"{m.group(1)}[{targets}]", jobs)
        if path in shards:
            number = re.fullmatch(r"prometheus-(\d+)\.yml", os.path.basename(path)).group(1)
            steps = ("    relabel_configs:\n"
                     "      - source_labels: [__address__]\n"
                     f"        modulus: {len(shards)}\n"
                     "        target_label: __tmp_shard\n"
                     "        action: hashmod\n"
                     "      - source_labels: [__tmp_shard]\n"
                     f'        regex: "{number}"\n'
                     "        action: keep\n")
            mine = mine.replace("    relabel_configs:\n", steps, 1)
        with open(path, "w") as f:
            f.write(text[:text.index("\nscrape_configs:") + 1] + mine)


if __name__ == "__main__":
    if sys.argv[1:] == ["--write"]:
        write()
    problems = faults()
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)
