#!/usr/bin/python3
"""The local stand-in of the Kiv cloud service with its services' commands
and events: kiv_standin.py's servers and scenarios, plus the scenario
"cloud", which answers every service the way the service does.

  ws://127.0.0.1:P/cloud[/<option>...]

The first text command names the service (header "namespace") and each
command is answered at once:

  SpeechRecognizer     StartRecognition -> RecognitionStarted; audio ->
                       RecognitionResultChanged (first two chunks);
                       StopRecognition -> RecognitionCompleted
  SpeechTranscriber    StartTranscription -> TranscriptionStarted; first
                       audio -> SentenceBegin, TranscriptionResultChanged,
                       SentenceEnd; StopTranscription ->
                       TranscriptionCompleted
  VirtualAssistant     StartTask -> TaskStarted; audio ->
                       RecognitionResultChanged; ControlJob stopping "asr"
                       -> RecognitionCompleted (+ DialogResultGenerated when
                       a start job holds "dialog"), stopping "wwv" ->
                       WakeWordVerificationCompleted; StopTask ->
                       TaskCompleted
  WakeWordVerifier     StartVerification -> VerificationStarted;
                       StopVerification -> VerificationCompleted
  DialogAssistant      ExecuteDialog -> TaskStarted, DialogResultGenerated;
                       StartRecognition -> RecognitionStarted;
                       StopRecognition -> RecognitionCompleted,
                       DialogResultGenerated
  SorvikAssistant.v3   StartRecognition -> RecognitionStarted;
                       StopWakeWordVerification ->
                       WakeWordVerificationCompleted; StopRecognition ->
                       RecognitionCompleted, DialogResultGenerated
  SpeechSynthesizer    StartSynthesis -> MetaInfo, three binary audio
                       chunks, SynthesisCompleted
  VoiceprintRecognizer StartRecognition -> RecognitionStarted;
                       StopRecognition -> VprCompleted,
                       RecognitionCompleted; StartRegistration /
                       StartUpdate -> RegistrationStarted / UpdateStarted;
                       StopRegistration / StopUpdate ->
                       RegistrationCompleted / UpdateCompleted; Delete ->
                       Deleted

Options select failures:
  fail=<status>      the start command is answered with TaskFailed
  failstop=<status>  the stop command is answered with TaskFailed
  drop               after the start event the TCP connection is torn down
  silent             nothing is ever answered
  silentda           the dialog assistant (text dialogs) is never answered;
                     the other services answer as usual
  daanswer=<ms>      the dialog assistant's answer to ExecuteDialog
                     (DialogResultGenerated) comes that much after its
                     TaskStarted
  dahold             ExecuteDialog gets its TaskStarted and nothing more
  datrickle=<ms>     as dahold, and then a text message that never ends: an
                     empty fragment at once and one every <ms> after
  close=<code>[,<reason>]  after the start event the server closes (the
                     reason percent-decoded, so it may hold any character)
  unknown            the start command is answered with an unknown name
  notjson            the start command is answered with a text not JSON
  nowwv              StopWakeWordVerification is not answered
  empty              an empty text message comes before the start event
  speak              the synthesizer speaks the request's text (espeak-ng,
                     resampled by sox to the request's sample rate, 16-bit
                     mono PCM in 20 ms messages) instead of three test
                     chunks; TaskFailed when the tools fail

Options of the cloud wrappers' cases:
  delaystart=<ms>    the start event comes that much later (voice queues up)
  holdconnect=<ms>   the service is slow to take new connections: the
                     upgrade of every connection on this path is answered
                     only <ms> after it came, or once a request (plain HTTP,
                     no upgrade; it gets 200) for /unhold<path> releases the
                     path's holds (a "held" record when a hold begins,
                     "unheld" with "released" true or false when it ends,
                     with the path and the ms; a client whose set-up gives
                     up first has gone by then); with first=<n>, only the
                     first n upgrades on the path are held
  hangup=<k>         the service closes new connections at the upgrade (the
                     request is read, no answer; a "hangup" record with the
                     path): all of them, or with k > 0 all but every k-th
                     upgrade on the path, which is answered as usual
  first=<n>          the failure options (silent, delaystart, ...) serve
                     only the first n connections on this path; later
                     ones are answered normally (a stalled service that
                     recovers, for the next dialog)
  unknownafter       an event with an unknown name follows the start event
  verdict=<v>        VerificationCompleted's "accepted": true, false,
                     missing (no member), nopayload, notjson (a text that is
                     not JSON), delay=<ms> (sent that much later) or absent
                     (never sent)
  stash=<text>       SentenceEnd carries "stash_result": {"text": <text>}
  sentenceatonce     the transcriber's SentenceBegin follows its start event
                     at once, before any audio
  sentenceatstop     the transcriber's sentence lasts until the voice ends:
                     its TranscriptionResultChanged and SentenceEnd (and its
                     SentenceBegin, unless sentenceatonce) come at
                     StopTranscription, before TranscriptionCompleted,
                     instead of at the first audio
  sentenceendatstop  as sentenceatstop, but the sentence ends right at
                     StopTranscription: its SentenceEnd (after its
                     SentenceBegin, unless sentenceatonce) comes with no
                     TranscriptionResultChanged before it
  everypartial       every audio chunk of a recognition is answered with a
                     RecognitionResultChanged (for latency measurements)
  (a VirtualAssistant ControlJob stopping "wwv" answers
  WakeWordVerificationCompleted with the "verdict" option's "accepted":
  true (the default), false, or absent (never sent))
  earlyverdict       a VirtualAssistant task started with the "wwv" job
                     sends its WakeWordVerificationCompleted at the first
                     audio chunk instead of at the ControlJob
  (a VirtualAssistant start job holding "tts" is answered after the dialog
  result with three binary audio chunks and SynthesisCompleted; "chunks"
  and "gap" below pace it too)

Options of the speech engine's cases:
  vadafter=<n>       the cloud detects the end of speech: after the n-th
                     audio message the recognizer and the assistant send
                     their final result (and the assistant its dialog
                     result and speech) as if the voice had been stopped
  failend=<status>   the end of the voice (the assistant's ControlJob
                     stopping "asr", StopRecognition, or the cloud's own
                     end of speech) is answered with TaskFailed instead of
                     the final result
  dropend            at the end of the voice the TCP connection is torn down
  noend              the end of the voice is never answered (a slow service)
  trickleend=<ms>    the end of the voice is answered with a partial result
                     every <ms> (500), never with the final result (a busy,
                     trickling service)
  keepaudio          every audio message is recorded whole ("audio" records
                     with the bytes in "hex"), for the test to decode
  holdstop=<ms>      right after the assistant's dialog result the service
                     freezes for <ms> on this path (a "frozen" record): the
                     finished task's StopTask, and every message of every
                     connection on the path meanwhile, are answered only
                     once the freeze is over (a "thawed" record); a client
                     that closes during the freeze ends its conversation at
                     once. With first=<n> only the first n connections'
                     results freeze the path, but the freeze holds every
                     connection (a service, or a proxy, that stops answering
                     right after a result and recovers)

Options of the privacy tests:
  plant=<tag>        every event carries values a log must not show, v0 to
                     v9 = "Pl<tag>x<i>Qz" (not in the URL, so the URL's own
                     lines do not show them): its status text ends in
                     " token=<v0> Authorization: Bearer <v1> pin2=<v6>", its
                     payload holds "token": <v2>, "password": <v3>, "device":
                     {"imei": <v4>}, "note": "Authorization: Bearer <v5>",
                     "clientKey2": <v7> and "detail": "{'otp1': '<v8>'}
                     Authorization: token <v9>"
  plantfree=<tag>    every event carries the service's free values, under no
                     credential's name, that a line at the warning level and
                     above must not show either: f0 to f5 = "Fr<tag>y<i>Zk",
                     the status text ends in " for <f0> at <f1>", the header
                     holds "route": <f2>, the payload "loc": [58.76543<tag>1,
                     11.98765<tag>3] (unnamed coordinates), "count":
                     4242<tag>4242, "where": "<f3> street", "said": "<f4>" and
                     "more": {"items": ["<f5>"]}; with close=<code>, the close
                     reason ends in " for Fr<tag>y6Zk"
  plantnames=<tag>   every event's payload is also keyed by names the
                     service chose, after its other members: an e-mail
                     address "zq<tag>m.k@vw<tag>j.xq", a phone number
                     "+33 6 7<tag> 94 58 82", a JWT ("eyJ..." ending in
                     "Zq<tag>JWvK"), "token=Zq<tag>TKvK", "Bearer
                     Zq<tag>BRvK" and "contacts": {"+3361234580<tag>":
                     {"name": "Zq<tag>NmvK"}, "Alice": 1, "john_smith": 2,
                     "mom": 3} (the values 1 to 5 under the first five), then
                     21 personal names of an ordinary word's shape, each
                     with null (PERSONAL_NAMES)

Options of the synthesis (SpeechSynthesizer; chunks and gap also pace the
assistant's speech output):
  chunks=<n>         n test chunks of 640 bytes instead of three
  gap=<ms>           a pause before each audio message after the first
  delay=<ms>         a pause before the first answer to StartSynthesis
  hold               no SynthesisCompleted: the task ends when the client
                     closes
  dropafter=<n>      the TCP connection is torn down after n audio messages
  failafter=<n>,<status>  TaskFailed with the status after n audio messages;
                     the rest of the audio and SynthesisCompleted follow it
                     all the same, with no pause
  A StartSynthesis whose "format" is "wav" gets a RIFF/WAVE stream: a
  44-byte header (16-bit mono at the request's sample rate) before the
  same audio, cut into the same messages.

Every event's payload carries "sent_ns", the server's monotonic clock in
nanoseconds just before the send, for latency measurements.
"""

import asyncio
import http
import json
import os
import struct
import sys
import time
import urllib.parse
import uuid

import websockets.exceptions

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kiv_standin  # noqa: E402
import websockets.exceptions  # noqa: E402
from kiv_standin import scenario, upgrade_hook  # noqa: E402

SUCCESS = 20000000
SUCCESS_TEXT = "Gateway:SUCCESS:Success."
AUDIO_CHUNK = 640
SYNTHESIS_CHUNKS = 3
PARTIAL_RESULTS = 2
SPEAK_TIMEOUT_S = 10
SPEAK_FAILED = 40000000


# Personal names a service keys a payload with, of an ordinary word's shape
# (the tests that read the lines list the same 24): a contacts map's keys,
# place names, an e-mail's local part, user and device names, words the
# user said, a dotted name, a 40-byte name and a name with six digits.
PERSONAL_CONTACTS = ["Alice", "john_smith", "mom"]
PERSONAL_NAMES = ["Grandma-Rose", "Paris", "Lyon_Part_Dieu", "Rue.Lepic", "jdupont", "maria.garcia", "alice_w",
                  "bob-laptop", "Pixel-7-of-Bob", "livingroom_speaker", "pizza", "remind_dentist", "user.alice.home",
                  "Margaret_Anne_Thompson_Birthday_Party_24", "flat482913", "Dr_Nguyen", "Kowalski", "Sophie",
                  "Oslo", "grandpa.joe", "Tokyo_Office"]


def planted_names(tag):
    """The members "plantnames" keys a payload with: names the service chose
    that are personal values or credentials, then personal names of an
    ordinary word's shape."""
    contacts = {"+3361234580%s" % tag: {"name": "Zq%sNmvK" % tag}}
    contacts.update({name: k + 1 for k, name in enumerate(PERSONAL_CONTACTS)})
    names = {"zq%sm.k@vw%sj.xq" % (tag, tag): 1,
             "+33 6 7%s 94 58 82" % tag: 2,
             "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.Zq%sJWvK" % tag: 3,
             "token=Zq%sTKvK" % tag: 4,
             "Bearer Zq%sBRvK" % tag: 5,
             "contacts": contacts}
    names.update({name: None for name in PERSONAL_NAMES})
    return names


def parse_options(args):
    options = {}
    for arg in args:
        name, _, value = arg.partition("=")
        options[name] = value
    return options


class Service:
    """One conversation: answers the client's commands as the service does."""

    def __init__(self, conn, options):
        self.conn = conn
        self.options = options
        self.namespace = ""
        self.task_id = ""
        self.audio = 0
        self.start_jobs = []
        self.ended = False
        self.wwv_answered = False
        self.voice_ended = False
        self.tasks = []

    def later(self, coroutine):
        """Runs a coroutine beside the conversation (the client's messages
        are still read meanwhile); it ends with the conversation."""
        self.tasks.append(asyncio.ensure_future(coroutine))

    def end(self):
        for task in self.tasks:
            task.cancel()

    async def event(self, name, payload=None, status=SUCCESS):
        header = {"message_id": uuid.uuid4().hex, "name": name, "namespace": self.namespace,
                  "status": status, "status_text": SUCCESS_TEXT if status == SUCCESS else "Failed.",
                  "task_id": self.task_id}
        body = dict(payload or {})
        if "plant" in self.options:
            a, b, c, d, e, f, g, h, i, j = ("Pl%sx%dQz" % (self.options["plant"], k) for k in range(10))
            header["status_text"] += " token=%s Authorization: Bearer %s pin2=%s" % (a, b, g)
            body.update({"token": c, "password": d, "device": {"imei": e}, "note": "Authorization: Bearer " + f,
                         "clientKey2": h, "detail": "{'otp1': '%s'} Authorization: token %s" % (i, j)})
        if "plantfree" in self.options:
            tag = self.options["plantfree"]
            f = ["Fr%sy%dZk" % (tag, k) for k in range(6)]
            header["status_text"] += " for %s at %s" % (f[0], f[1])
            header["route"] = f[2]
            body.update({"loc": [float("58.76543%s1" % tag), float("11.98765%s3" % tag)],
                         "count": int("4242%s4242" % tag), "where": f[3] + " street", "said": f[4],
                         "more": {"items": [f[5]]}})
        body["sent_ns"] = time.monotonic_ns()
        if "plantnames" in self.options:
            body.update(planted_names(self.options["plantnames"]))
        await self.conn.send(json.dumps({"header": header, "payload": body}))

    async def failed(self, status):
        await self.event("TaskFailed", {"error": "scripted failure"}, status=int(status))
        self.ended = True

    async def started(self, name):
        """The start event, then the failure the options ask for after it."""
        if "fail" in self.options:
            await self.failed(self.options["fail"])
            return
        if "unknown" in self.options:
            await self.event("SynthesisStarted")
            return
        if "notjson" in self.options:
            await self.conn.send("this is not json")
            return
        if "empty" in self.options:
            await self.conn.send("")
        if "delaystart" in self.options:
            await asyncio.sleep(int(self.options["delaystart"]) / 1000.0)
        await self.event(name)
        if "unknownafter" in self.options:
            await self.event("NoSuchEvent")
            self.ended = True
            return
        if "drop" in self.options:
            self.conn.ws.transport.abort()
            self.ended = True
        elif "close" in self.options:
            code, _, reason = self.options["close"].partition(",")
            reason = urllib.parse.unquote(reason)
            if "plantfree" in self.options:
                reason += " for Fr%sy6Zk" % self.options["plantfree"]
            await self.conn.ws.close(int(code), reason)
            self.ended = True

    async def voice_end_failure(self):
        """The end of the voice as "failend", "dropend", "noend" or
        "trickleend" ask: True when one of them answered it (or holds the
        answer back)."""
        if "noend" in self.options or "trickleend" in self.options:
            self.voice_ended = True
            if "trickleend" in self.options:
                gap_ms = int(self.options["trickleend"] or 500)
                asyncio.ensure_future(self.trickle_partials(gap_ms))
            return True
        if "failend" in self.options:
            self.voice_ended = True
            await self.failed(self.options["failend"])
            return True
        if "dropend" in self.options:
            self.voice_ended = True
            self.ended = True
            self.conn.ws.transport.abort()
            return True
        return False

    async def trickle_partials(self, gap_ms):
        """A partial result every gap_ms until the client closes: the
        service is busy, its final result never comes."""
        count = 0
        while True:
            await asyncio.sleep(gap_ms / 1000.0)
            count += 1
            try:
                await self.event("RecognitionResultChanged", {"result": "still partial %d" % count})
            except websockets.exceptions.ConnectionClosed:
                return

    async def stopped(self, events):
        """The events that end the task, or the scripted failure."""
        if "failstop" in self.options:
            await self.failed(self.options["failstop"])
            return
        for name, payload in events:
            await self.event(name, payload)
        self.ended = True

    async def on_text(self, command):
        header = command.get("header", {})
        payload = command.get("payload") or {}
        name = header.get("name", "")
        if not self.namespace:
            self.namespace = header.get("namespace", "")
            self.task_id = header.get("task_id", "")
        ns = self.namespace
        if "silentda" in self.options and ns == "DialogAssistant":
            return
        if ns == "SpeechRecognizer":
            if name == "StartRecognition":
                await self.started("RecognitionStarted")
            elif name == "StopRecognition":
                if self.voice_ended:
                    self.ended = True
                elif not await self.voice_end_failure():
                    await self.stopped([("RecognitionCompleted", {"result": "final text"})])
        elif ns == "SpeechTranscriber":
            if name == "StartTranscription":
                await self.started("TranscriptionStarted")
                if "sentenceatonce" in self.options and not self.ended:
                    await self.event("SentenceBegin", {"index": 1})
            elif name == "StopTranscription":
                if self.sentence_at_stop() and not self.ended:
                    await self.transcribed_sentence()
                await self.stopped([("TranscriptionCompleted", {})])
        elif ns == "VirtualAssistant":
            if name == "StartTask":
                self.start_jobs = payload.get("start_jobs") or []
                await self.started("TaskStarted")
            elif name == "ControlJob":
                stop_jobs = payload.get("stop_jobs") or []
                if "wwv" in stop_jobs and not self.wwv_answered:
                    await self.assistant_verdict()
                if "asr" in stop_jobs and not self.voice_ended and not await self.voice_end_failure():
                    await self.assistant_final(payload.get("start_jobs") or [])
            elif name == "StopTask":
                await self.stopped([("TaskCompleted", {})])
        elif ns == "WakeWordVerifier":
            if name == "StartVerification":
                await self.started("VerificationStarted")
            elif name == "StopVerification":
                await self.verdict()
        elif ns in ("DialogAssistant", "SorvikAssistant.v3"):
            if name == "ExecuteDialog":
                await self.started("TaskStarted")
                if not self.ended:
                    await self.dialog_answer([("DialogResultGenerated", {"query": payload.get("query", "")})])
            elif name == "StartRecognition":
                await self.started("RecognitionStarted")
            elif name == "StopWakeWordVerification":
                if "nowwv" not in self.options:
                    await self.event("WakeWordVerificationCompleted", {"accepted": True})
            elif name == "StopRecognition":
                await self.stopped([("RecognitionCompleted", {"result": "final text"}),
                                    ("DialogResultGenerated", {"answer": "dialog answer"})])
        elif ns == "SpeechSynthesizer":
            if name == "StartSynthesis":
                await self.synthesis(payload)
        elif ns == "VoiceprintRecognizer":
            if name == "StartRecognition":
                await self.started("RecognitionStarted")
            elif name == "StopRecognition":
                await self.stopped([("VprCompleted", {"known": True, "userId": "user-1"}),
                                    ("RecognitionCompleted", {"result": ""})])
            elif name == "StartRegistration":
                await self.started("RegistrationStarted")
            elif name == "StopRegistration":
                await self.stopped([("RegistrationCompleted", {})])
            elif name == "StartUpdate":
                await self.started("UpdateStarted")
            elif name == "StopUpdate":
                await self.stopped([("UpdateCompleted", {})])
            elif name == "Delete":
                await self.stopped([("Deleted", {})])

    async def dialog_answer(self, events):
        """The text dialog's answer after its TaskStarted, as "daanswer",
        "dahold" and "datrickle" ask."""
        if "dahold" in self.options:
            return
        if "datrickle" in self.options:
            self.later(self.trickle(int(self.options["datrickle"] or 0)))
            return
        if "daanswer" in self.options:
            async def answer():
                await asyncio.sleep(int(self.options["daanswer"] or 0) / 1000.0)
                await self.stopped(events)
            self.later(guarded(answer()))
            return
        await self.stopped(events)

    async def trickle(self, gap_ms):
        """A text message of empty fragments that never ends."""
        async def fragments():
            while True:
                yield ""
                await asyncio.sleep(gap_ms / 1000.0)
        await guarded(self.conn.ws.send(fragments()))

    # ---- synthesis ------------------------------------------------------

    async def synthesis(self, payload):
        """StartSynthesis: the first answer (after "delay"), the audio (see
        the synthesis options), then SynthesisCompleted (unless "hold")."""
        delay_ms = int(self.options.get("delay", "0") or 0)
        if delay_ms > 0:
            await asyncio.sleep(delay_ms / 1000)
        await self.started("MetaInfo")
        if self.ended:
            return
        rate = payload.get("sample_rate", 16000)
        rate = rate if isinstance(rate, int) and rate > 0 else 16000
        if "speak" in self.options:
            audio = await speak(payload.get("text", ""), rate)
            if audio is None:
                await self.failed(SPEAK_FAILED)
                return
            step = 2 * rate // 50
        else:
            count = int(self.options.get("chunks", SYNTHESIS_CHUNKS) or SYNTHESIS_CHUNKS)
            audio = b"".join(test_chunk(index) for index in range(count))
            step = AUDIO_CHUNK
        if payload.get("format") == "wav":
            audio = wav_header(len(audio), rate) + audio
        chunks = [audio[i:i + step] for i in range(0, len(audio), step)]
        gap_ms = int(self.options.get("gap", "0") or 0)
        drop_after = self.options.get("dropafter")
        fail_after, _, fail_status = self.options.get("failafter", "").partition(",")
        failed = False
        for index, chunk in enumerate(chunks):
            if index > 0 and gap_ms > 0 and not failed:
                await asyncio.sleep(gap_ms / 1000)
            if fail_after and not failed and index >= int(fail_after):
                await self.event("TaskFailed", {"error": "scripted failure"}, status=int(fail_status))
                failed = True
            await self.conn.send(chunk)
            if drop_after is not None and index + 1 >= int(drop_after or 0):
                self.conn.ws.transport.abort()
                self.ended = True
                return
        if "hold" in self.options:
            # The completion never comes: the client ends the conversation.
            self.ended = True
            return
        await self.stopped([("SynthesisCompleted", {})])

    async def assistant_final(self, more_jobs):
        """The end of the assistant's recognition: the final result, then
        the dialog result and the speech its start jobs ask for."""
        self.voice_ended = True
        await self.event("RecognitionCompleted", {"result": "final text"})
        if any("dialog" in job for job in self.start_jobs + more_jobs):
            await self.event("DialogResultGenerated", {"answer": "dialog answer"})
            if "holdstop" in self.options:
                freeze(self.conn, int(self.options["holdstop"] or 0))
        if any("tts" in job for job in self.start_jobs):
            await self.speech_output()

    async def on_audio(self, message):
        self.audio += 1
        if "keepaudio" in self.options:
            self.conn.record("audio", hex=message.hex())
        if self.ended:
            return
        if (self.namespace == "VirtualAssistant" and "earlyverdict" in self.options and self.audio == 1
                and "wwv" in self.start_jobs):
            await self.assistant_verdict()
        vad_after = self.options.get("vadafter")
        if vad_after and self.audio == int(vad_after) and not self.voice_ended:
            if self.namespace in ("VirtualAssistant", "SpeechRecognizer") and await self.voice_end_failure():
                return
            if self.namespace == "VirtualAssistant":
                await self.assistant_final([])
                return
            if self.namespace == "SpeechRecognizer":
                self.voice_ended = True
                await self.event("RecognitionCompleted", {"result": "final text"})
                return
        if self.namespace in ("SpeechRecognizer", "VirtualAssistant") and (
                self.audio <= PARTIAL_RESULTS or "everypartial" in self.options):
            await self.event("RecognitionResultChanged", {"result": "partial %d" % self.audio})
        elif self.namespace == "SpeechTranscriber" and self.audio == 1 and not self.sentence_at_stop():
            await self.transcribed_sentence()

    def sentence_at_stop(self):
        """Whether the transcriber's sentence lasts until the voice ends."""
        return "sentenceatstop" in self.options or "sentenceendatstop" in self.options

    async def transcribed_sentence(self):
        """The transcriber's one sentence: its begin (unless it came with the
        start), a partial result (unless it ends right at the stop) and its
        end."""
        if "sentenceatonce" not in self.options:
            await self.event("SentenceBegin", {"index": 1})
        if "sentenceendatstop" not in self.options:
            await self.event("TranscriptionResultChanged", {"result": "partial"})
        end = {"result": "sentence one"}
        if "stash" in self.options:
            end["stash_result"] = {"text": self.options["stash"]}
        await self.event("SentenceEnd", end)

    # ---- the cloud wrappers' cases ----

    async def verdict(self):
        """VerificationCompleted as the "verdict" option asks."""
        kind = self.options.get("verdict", "true")
        if kind == "absent":
            return
        if kind.startswith("delay="):
            await asyncio.sleep(int(kind[len("delay="):]) / 1000.0)
            kind = "true"
        if kind == "notjson":
            await self.conn.send("verdict that is not json")
            self.ended = True
            return
        payload = {"true": {"accepted": True}, "false": {"accepted": False}, "missing": {}}.get(kind)
        if kind == "nopayload":
            header = {"message_id": uuid.uuid4().hex, "name": "VerificationCompleted",
                      "namespace": self.namespace, "status": SUCCESS, "status_text": SUCCESS_TEXT,
                      "task_id": self.task_id}
            await self.conn.send(json.dumps({"header": header}))
            self.ended = True
            return
        await self.stopped([("VerificationCompleted", payload if payload is not None else {"accepted": True})])

    async def assistant_verdict(self):
        """The assistant's WakeWordVerificationCompleted, once per task."""
        self.wwv_answered = True
        kind = self.options.get("verdict", "true")
        if kind == "absent":
            return
        await self.event("WakeWordVerificationCompleted", {"accepted": kind != "false"})

    async def speech_output(self):
        """The assistant's synthesised answer: audio chunks ("chunks" and
        "gap" as for the synthesizer), then its end."""
        count = int(self.options.get("chunks", SYNTHESIS_CHUNKS) or SYNTHESIS_CHUNKS)
        gap_ms = int(self.options.get("gap", "0") or 0)
        for index in range(count):
            if index and gap_ms:
                await asyncio.sleep(gap_ms / 1000.0)
            await self.conn.send(bytes((index + i) % 256 for i in range(AUDIO_CHUNK)))
        await self.event("SynthesisCompleted", {})


async def guarded(coroutine):
    """Awaits a send made beside the conversation; the client's close
    ends it quietly."""
    try:
        await coroutine
    except websockets.exceptions.ConnectionClosed:
        pass


def test_chunk(index):
    """The index-th test chunk of synthesis audio: AUDIO_CHUNK bytes."""
    return bytes((index + i) % 256 for i in range(AUDIO_CHUNK))


def wav_header(data_bytes, rate):
    """The 44-byte RIFF/WAVE header of 16-bit mono PCM."""
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" + struct.pack("<I", data_bytes))


async def run_tool(argv, data=None):
    """The tool's standard output, or None when it fails or takes too long."""
    process = await asyncio.create_subprocess_exec(
        *argv, stdin=asyncio.subprocess.PIPE if data is not None else asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
    try:
        out, _ = await asyncio.wait_for(process.communicate(data), SPEAK_TIMEOUT_S)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        return None
    return out if process.returncode == 0 else None


async def speak(text, rate):
    """16-bit little-endian mono PCM of the text at the rate, or None."""
    if not isinstance(text, str) or not text or not isinstance(rate, int) or rate <= 0:
        return None
    try:
        wav = await run_tool(["espeak-ng", "--stdout", "--", text])
        if not wav:
            return None
        return await run_tool(["sox", "-D", "-t", "wav", "-", "-t", "raw", "-r", str(rate), "-c", "1", "-b", "16",
                               "-e", "signed-integer", "-L", "-"], wav)
    except OSError:
        return None


# Connections seen per path, for "first".
PATH_CONNECTIONS = {}

# When each frozen path answers again (the monotonic clock), for "holdstop".
FROZEN_UNTIL = {}


def freeze(conn, ms):
    """Freezes the connection's path for ms from now (see "holdstop")."""
    path = conn.ws.path
    FROZEN_UNTIL[path] = time.monotonic() + ms / 1000.0
    conn.record("frozen", path=path, ms=ms)

    def thawed():
        if FROZEN_UNTIL.get(path, 0) <= time.monotonic():
            conn.record("thawed", path=path)
    asyncio.get_event_loop().call_later(ms / 1000.0, thawed)


async def thaw(conn):
    """Waits until the connection's path answers again: False when the
    client closed the connection meanwhile."""
    left = FROZEN_UNTIL.get(conn.ws.path, 0) - time.monotonic()
    if left <= 0:
        return True
    closed = asyncio.ensure_future(conn.ws.wait_closed())
    done, _ = await asyncio.wait([closed], timeout=left)
    if done:
        return False
    closed.cancel()
    return True

# Upgrades seen per path, for "holdconnect" with "first"; and the release
# of each path's holds (set by a request for /unhold<path>).
PATH_UPGRADES = {}
HOLD_RELEASES = {}
# Upgrades seen per path, for "hangup".
PATH_HANGUPS = {}


@upgrade_hook
async def hold_connect(path):
    """Holds the upgrade of a cloud path with "holdconnect" or closes it with
    "hangup", or answers a request that releases such a path's holds (see
    above)."""
    parts = kiv_standin.split_path(path)
    if parts and parts[0] == "unhold":
        held = "/" + "/".join(parts[1:])
        HOLD_RELEASES.setdefault(held, asyncio.Event()).set()
        kiv_standin.RECORD.write(event="unhold", path=held)
        return (http.HTTPStatus.OK, [], b"released\n")
    if not parts or parts[0] != "cloud":
        return None
    options = parse_options(parts[1:])
    if "hangup" in options:
        count = PATH_HANGUPS[path] = PATH_HANGUPS.get(path, 0) + 1
        every = int(options["hangup"] or 0)
        if every <= 0 or count % every != 0:
            kiv_standin.RECORD.write(event="hangup", path=path)
            # The server closes the connection without an answer.
            raise ConnectionResetError("closed at the upgrade")
    if "holdconnect" not in options:
        return None
    PATH_UPGRADES[path] = PATH_UPGRADES.get(path, 0) + 1
    if "first" in options and PATH_UPGRADES[path] > int(options["first"]):
        return None
    ms = int(options["holdconnect"] or 0)
    release = HOLD_RELEASES.setdefault(path, asyncio.Event())
    kiv_standin.RECORD.write(event="held", path=path, ms=ms)
    try:
        await asyncio.wait_for(release.wait(), ms / 1000.0)
        released = True
    except asyncio.TimeoutError:
        released = False
    kiv_standin.RECORD.write(event="unheld", path=path, ms=ms, released=released)
    return None

# The options of the connection-shaping kind ("first" keeps only the others
# once its count is used up).
KEPT_AFTER_FIRST = ("vadafter", "keepaudio", "chunks", "gap", "everypartial", "stash", "verdict", "sentenceatonce",
                    "sentenceatstop", "sentenceendatstop")


@scenario("cloud")
async def cloud(conn):
    """Answers the service the first command names (see above)."""
    options = parse_options(conn.args)
    if "first" in options:
        path = conn.ws.path
        PATH_CONNECTIONS[path] = PATH_CONNECTIONS.get(path, 0) + 1
        if PATH_CONNECTIONS[path] > int(options["first"]):
            options = {k: v for k, v in options.items() if k in KEPT_AFTER_FIRST}
    service = Service(conn, options)
    try:
        while True:
            message = await conn.recv()
            if message is None:
                return
            if not await thaw(conn):
                return
            if "silent" in options:
                continue
            if isinstance(message, bytes):
                await service.on_audio(message)
                continue
            try:
                command = json.loads(message)
            except ValueError:
                continue
            if isinstance(command, dict):
                await service.on_text(command)
    finally:
        service.end()


if __name__ == "__main__":
    asyncio.run(kiv_standin.main(kiv_standin.parse_args(sys.argv[1:])))
