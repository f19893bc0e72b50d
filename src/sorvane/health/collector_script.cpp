// The Garmin collector: Python run by the owner's interpreter as
// `python -I -c SCRIPT`, one JSON request on standard input, one line of JSON
// on standard output. Failures travel as {"error": WORD}; only a crash or a
// timeout of the process is seen by the service as a failure of the run.
#include "sorvane/health/sources.h"

namespace sorvane::health {
namespace {

// The account-binding tag is part of every stored binding: changing it
// unbinds every Garmin source that was ever previewed.
const char* const kScript = R"PY(
import os
os.umask(0o077)  # the login's token file must stay private (0600)
import contextlib, datetime, hashlib, json, logging, math, re, sys

logging.disable(logging.CRITICAL)
TAG = "orlundy-garmin-account-v1"
DATE = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}$")


class Fail(Exception):
    def __init__(self, word):
        Exception.__init__(self, word)
        self.word = word


class MfaRequired(ValueError):
    pass


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def obj(v):
    return v if isinstance(v, dict) else {}


def request_date(v):
    if not isinstance(v, str) or not DATE.match(v):
        raise Fail("health_invalid_config")
    try:
        return datetime.date.fromisoformat(v)
    except ValueError:
        raise Fail("health_invalid_config")


def collect(req):
    if sys.version_info < (3, 12):
        raise Fail("health_collector_not_configured")
    import importlib.metadata
    if importlib.metadata.version("garminconnect") != "0.3.17":
        raise Fail("health_collector_not_configured")
    from garminconnect import Garmin

    if not isinstance(req, dict):
        raise Fail("health_invalid_config")
    creds = req.get("credentials")
    if not isinstance(creds, dict):
        raise Fail("health_invalid_config")
    owner = req.get("owner")
    expected = req.get("expected_binding") or ""
    session = req.get("session")
    if not isinstance(owner, str) or not isinstance(expected, str) or not isinstance(session, str):
        raise Fail("health_invalid_config")
    start = request_date(req.get("start"))
    end = request_date(req.get("end"))
    # A 90-day window ends on the UTC date and starts on a local date, so it
    # spans 91 calendar dates whenever UTC is a day ahead.
    if not 0 <= (end - start).days <= 91:
        raise Fail("health_invalid_config")

    def prompt_mfa():
        code = creds.get("mfa_code")
        if isinstance(code, str) and 4 <= len(code) <= 16:
            return code
        raise MfaRequired("mfa_required")

    client = Garmin(creds.get("email"), creds.get("password"), prompt_mfa=prompt_mfa)
    result = client.login(session)
    if result and result[0] is True:
        raise Fail("health_authorization_required")
    identity = getattr(client, "profile_id", None)
    if not isinstance(identity, int) or isinstance(identity, bool) or identity <= 0:
        raise Fail("health_authorization_required")
    binding = hashlib.sha256(
        json.dumps([TAG, owner, "garmin", str(identity)], separators=(",", ":")).encode("utf-8")).hexdigest()
    if expected and expected != binding:
        raise Fail("health_account_mismatch")

    metrics = []

    def add(value, metric, unit, factor, observed):
        if number(value) and value >= 0:
            metrics.append({"metric": metric, "unit": unit, "value": value * factor,
                            "observedAt": observed, "period": "daily_total"})

    day = start
    while day <= end:
        d = day.isoformat()
        observed = d + "T12:00:00Z"
        stats = client.get_stats(d)
        sleep = client.get_sleep_data(d)
        if not isinstance(stats, dict) or not isinstance(sleep, dict):
            raise Fail("health_invalid_export")
        if "userProfileId" in stats and stats["userProfileId"] != identity:
            raise Fail("health_account_mismatch")
        add(stats.get("totalSteps"), "steps", "count", 1, observed)
        add(stats.get("activeKilocalories"), "active_energy_kcal", "kcal", 1, observed)
        add(stats.get("totalDistanceMeters"), "distance_km", "km", 0.001, observed)
        add(stats.get("restingHeartRate"), "resting_heart_rate", "bpm", 1, observed)
        add(stats.get("averageStressLevel"), "stress", "score", 1, observed)
        dto = obj(sleep.get("dailySleepDTO"))
        add(dto.get("sleepTimeSeconds"), "sleep_minutes", "min", 1 / 60, observed)
        add(obj(obj(dto.get("sleepScores")).get("overall")).get("value"), "sleep_score", "score", 1, observed)
        hrv = client.get_hrv_data(d)
        if isinstance(hrv, dict):
            add(obj(hrv.get("hrvSummary")).get("lastNightAvg"), "hrv_ms", "ms", 1, observed)
        day += datetime.timedelta(days=1)

    workouts = []
    finished = False
    for page in range(10):
        acts = client.get_activities(page * 100, 100)
        if not isinstance(acts, list) or len(acts) > 100:
            raise Fail("health_invalid_export")
        old = False
        for a in acts:
            a = obj(a)
            started = a.get("startTimeGMT")
            if not isinstance(started, str):
                raise Fail("health_invalid_export")
            when = datetime.datetime.fromisoformat(started.replace("Z", "+00:00"))
            if when.tzinfo is None:
                when = when.replace(tzinfo=datetime.timezone.utc)
            if when.date() < start:
                old = True
                continue
            if when.date() > end:
                continue
            if "ownerId" in a and a["ownerId"] != identity:
                raise Fail("health_account_mismatch")
            duration = a.get("duration")
            if not number(duration) or duration <= 0:
                continue
            key = obj(a.get("activityType")).get("typeKey", "other")
            key = key if isinstance(key, str) else "other"
            kind = next((k for k in ("running", "walking", "cycling", "swimming", "strength", "yoga") if k in key),
                        "other")
            distance = a.get("distance")
            calories = a.get("calories")
            workouts.append({
                "kind": kind,
                "startedAt": when.isoformat(),
                "minutes": duration / 60,
                "distanceKm": distance / 1000 if number(distance) and distance >= 0 else None,
                "energyKcal": calories if number(calories) and calories >= 0 else None,
            })
        if old or len(acts) < 100:
            finished = True
            break
    if not finished:
        raise Fail("health_history_limit")
    if len(metrics) + len(workouts) > 2000:
        raise Fail("health_history_limit")
    return {"binding": binding, "metrics": metrics, "workouts": workouts}


def from_mfa(e):
    seen = set()
    while e is not None and id(e) not in seen:
        if isinstance(e, MfaRequired):
            return True
        seen.add(id(e))
        e = e.__cause__ or e.__context__
    return False


def word(e):
    if isinstance(e, Fail):
        return e.word
    name = type(e).__name__
    if isinstance(e, ModuleNotFoundError) or name == "PackageNotFoundError":
        return "health_collector_not_configured"
    # Only the second-factor callback's own refusal asks the owner to log in
    # again; any other value error is data the collector could not use.
    if name == "GarminConnectAuthenticationError" or from_mfa(e):
        return "health_authorization_required"
    if name == "GarminConnectTooManyRequestsError":
        return "health_rate_limited"
    if isinstance(e, ValueError):
        return "health_invalid_export"
    return "health_unavailable"


def main():
    out = sys.stdout
    try:
        try:
            req = json.loads(sys.stdin.read())
        except ValueError:
            raise Fail("health_invalid_config")
        # Whatever the library prints must not mix with the one result line.
        with contextlib.redirect_stdout(sys.stderr):
            result = collect(req)
        text = json.dumps(result, separators=(",", ":"), allow_nan=False)
    except Exception as e:
        text = json.dumps({"error": word(e)}, separators=(",", ":"))
    out.write(text + "\n")
    out.flush()


main()
)PY";

}  // namespace

const std::string& GarminCollectorScript() {
  static const std::string script(kScript);
  return script;
}

}  // namespace sorvane::health
