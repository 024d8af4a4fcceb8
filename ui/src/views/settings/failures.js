// What the failure list says of each file: one plain sentence in the
// interface's language, and the core's own words (a decoder's message, an
// operating system's error) kept apart as the technical detail.
import { texts, translateBackendText } from '../../texts/index.js';

const imageKind = /^.+ is an? (\S+) image, not a JPEG, PNG, or HEIF file$/;
const notAnImage = / is not a JPEG, PNG, or HEIF file$/;

function scanSentence(reason) {
  if (reason === 'Could not read this photo') return texts.failurePhotoNotRead;
  if (notAnImage.test(reason)) return texts.failureNotAnImage;
  if (reason.startsWith('Could not decode HEIC image: ')) return texts.failureHeic;
  if (reason.includes('Memory limit exceeded') || reason.includes('larger than 512 MiB')) return texts.failureTooLarge;
  if (reason.startsWith('Could not decode image: ') || reason.startsWith('Could not read image orientation: '))
    return texts.failureDamaged;
  if (reason.startsWith('Could not read image: ')) return texts.failureNotOpened;
  return texts.failurePhotoNotRead;
}

function detailsSentence(reason) {
  const kind = imageKind.exec(reason);
  if (kind) return texts.failureDetailsKind(kind[1]);
  if (notAnImage.test(reason)) return texts.failureDetailsUnsupported;
  return texts.failureDetails;
}

// {sentence, detail}: `detail` is null when the core's words are the
// sentence itself (its own plain sentences, shown translated).
export function explainFailure({ stage, reason }) {
  const text = String(reason ?? '');
  let sentence;
  if (stage === 'Photo scan') sentence = scanSentence(text);
  else if (stage === 'Face indexing') sentence = texts.failureFaces;
  else if (stage === 'Search by description') sentence = texts.failureDescribe;
  else if (stage === 'Photo details') sentence = detailsSentence(text);
  else if (stage === 'Discovery' && text.startsWith('Could not read ')) sentence = texts.failureEntry;
  else return { sentence: translateBackendText(text), detail: null };
  const plain = ['Could not read this photo', 'Could not index faces in this photo', 'Could not describe this photo',
    'Could not read the details of this photo'].includes(text);
  return { sentence, detail: plain ? null : text };
}

// How many lines of each kind the list holds, for the line above it.
export function failureCounts(list) {
  const counts = { scan: 0, faces: 0, describe: 0, details: 0, other: 0 };
  const key = { 'Photo scan': 'scan', 'Face indexing': 'faces', 'Search by description': 'describe', 'Photo details': 'details' };
  for (const entry of list ?? []) counts[key[entry.stage] ?? 'other'] += 1;
  return counts;
}
