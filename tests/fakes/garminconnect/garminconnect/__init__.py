"""Stand-in for garminconnect 0.3.17 in the tests.

The account is chosen by the e-mail address of the credentials:
  mfa@...       login asks for a second factor through prompt_mfa
  flagged@...   login returns (True, state): a second factor is pending
  locked@...    login raises GarminConnectAuthenticationError
  busy@...      login raises GarminConnectTooManyRequestsError
  badvalue@...  get_stats raises a plain ValueError (unusable data)
  other@...     a different account (profile 777)
  anything else profile 12345 with one day of data and one run
Login writes the token file with a plain open(), as the library does.
"""
import datetime
import json


class GarminConnectConnectionError(Exception):
    pass


class GarminConnectAuthenticationError(Exception):
    pass


class GarminConnectTooManyRequestsError(Exception):
    pass


class Garmin:
    def __init__(self, email=None, password=None, is_cn=False, prompt_mfa=None, return_on_mfa=False):
        self.email = email or ""
        self.password = password
        self.prompt_mfa = prompt_mfa
        self.profile_id = None
        self.last_day = None

    def _kind(self):
        return self.email.split("@", 1)[0]

    def login(self, tokenstore=None):
        kind = self._kind()
        print("login chatter that must not reach the result")
        if kind == "locked":
            raise GarminConnectAuthenticationError("401")
        if kind == "busy":
            raise GarminConnectTooManyRequestsError("429")
        if kind == "flagged":
            return (True, {"state": "mfa"})
        if kind == "mfa":
            code = self.prompt_mfa()
            if code != "123456":
                raise GarminConnectAuthenticationError("bad code")
        with open(tokenstore, "w") as f:
            json.dump({"oauth1": "token", "oauth2": "token"}, f)
        self.profile_id = 777 if kind == "other" else 12345
        return (None, None)

    def get_stats(self, day):
        if self._kind() == "badvalue":
            raise ValueError("could not convert string to float: 'n/a'")
        self.last_day = day
        return {
            "userProfileId": self.profile_id,
            "totalSteps": 8000,
            "activeKilocalories": 412.5,
            "totalDistanceMeters": 6400,
            "restingHeartRate": 52,
            "averageStressLevel": 31,
        }

    def get_sleep_data(self, day):
        return {"dailySleepDTO": {"sleepTimeSeconds": 27000, "sleepScores": {"overall": {"value": 82}}}}

    def get_hrv_data(self, day):
        return {"hrvSummary": {"lastNightAvg": 48}}

    def get_activities(self, start=0, limit=20):
        if start > 0:
            return []
        return [
            {
                "startTimeGMT": self.last_day + " 07:00:00",
                "ownerId": self.profile_id,
                "duration": 1800.0,
                "activityType": {"typeKey": "trail_running"},
                "distance": 5000.0,
                "calories": 400,
            },
            {"startTimeGMT": "2001-01-01 07:00:00", "duration": 60.0},
        ]
