// Drives a running emulator with AWS's official JavaScript SDK v3: a transcription stream
// over HTTP/2, a translation, the voice list and a synthesis, then a request signed with
// a wrong secret key. Usage: node check.mjs http://127.0.0.1:PORT
import { TranscribeStreamingClient, StartStreamTranscriptionCommand } from "@aws-sdk/client-transcribe-streaming";
import { TranslateClient, TranslateTextCommand } from "@aws-sdk/client-translate";
import { PollyClient, DescribeVoicesCommand, SynthesizeSpeechCommand } from "@aws-sdk/client-polly";

const endpoint = process.argv[2] ?? process.env.LOCALAWS_ENDPOINT;
if (!endpoint) {
  console.error("usage: node check.mjs http://127.0.0.1:PORT");
  process.exit(2);
}
const credentials = { accessKeyId: "AKIDLOCALAWS", secretAccessKey: "localaws-secret-key" };
const config = { region: "us-east-1", endpoint, credentials };
let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
};

async function* audio(events) {
  for (let i = 0; i < events; i++) {
    const chunk = new Uint8Array(320).map((_, j) => (i * 7 + j) & 0xff);
    yield { AudioEvent: { AudioChunk: chunk } };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function transcribe() {
  const client = new TranscribeStreamingClient(config);
  const response = await client.send(new StartStreamTranscriptionCommand({
    LanguageCode: "en-US", MediaSampleRateHertz: 16000, MediaEncoding: "pcm", AudioStream: audio(20),
  }));
  const seen = [];
  for await (const event of response.TranscriptResultStream) {
    for (const result of event.TranscriptEvent?.Transcript?.Results ?? []) {
      seen.push(`${result.IsPartial ? "partial" : "final"}:${result.Alternatives[0].Transcript}`);
    }
  }
  console.log(`     session ${response.SessionId}, transcripts ${JSON.stringify(seen)}`);
  check(seen.join("|") === "partial:hello|final:hello world", "Transcribe Streaming: scripted partial and final transcripts");
  client.destroy();
}

async function translate() {
  const client = new TranslateClient(config);
  const out = await client.send(new TranslateTextCommand({ Text: " hello world", SourceLanguageCode: "en-US", TargetLanguageCode: "de-DE" }));
  console.log(`     translated ${JSON.stringify(out.TranslatedText)}`);
  check(out.TranslatedText === "[de-DE] hello world", "Translate: TranslateText");
  try {
    await client.send(new TranslateTextCommand({ Text: "x".repeat(10001), SourceLanguageCode: "en", TargetLanguageCode: "de" }));
    check(false, "Translate: oversized text refused");
  } catch (e) {
    check(e.name === "TextSizeLimitExceededException", `Translate: oversized text refused (${e.name})`);
  }
}

async function polly() {
  const client = new PollyClient(config);
  const voices = await client.send(new DescribeVoicesCommand({}));
  console.log(`     ${voices.Voices.length} voices, first ${voices.Voices[0].Id} (${voices.Voices[0].LanguageCode})`);
  check(voices.Voices.some((v) => v.Id === "Joanna" && v.LanguageCode === "en-US"), "Polly: DescribeVoices");
  const speech = await client.send(new SynthesizeSpeechCommand({ OutputFormat: "pcm", SampleRate: "8000", Text: "hallo welt", VoiceId: "Vicki" }));
  const bytes = await speech.AudioStream.transformToByteArray();
  console.log(`     ${bytes.length} bytes of ${speech.ContentType}, ${speech.RequestCharacters} characters`);
  check(speech.ContentType === "audio/pcm" && bytes.length === 2 * 8000 * 0.7, "Polly: SynthesizeSpeech");
}

async function wrongSecret() {
  const client = new PollyClient({ ...config, credentials: { ...credentials, secretAccessKey: "wrong" } });
  try {
    await client.send(new DescribeVoicesCommand({}));
    check(false, "wrong secret key refused");
  } catch (e) {
    check(e.name === "InvalidSignatureException" && e.$metadata.httpStatusCode === 403, `wrong secret key refused (${e.name}, ${e.$metadata.httpStatusCode})`);
  }
}

for (const step of [transcribe, translate, polly, wrongSecret]) {
  try {
    await step();
  } catch (e) {
    check(false, `${step.name}: ${e.name}: ${e.message}`);
  }
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);
