// The Arabic rendering of the core's English sentences. The core always
// speaks English; the interface recognises its sentences by exact text or by
// pattern and leaves anything unknown as it came.
import { arabicQuote, currentLanguage, formatDate, formatNumber, isolateLeftToRight, plural } from './language.js';

// Stage names and reasons of the failure list, filter problems and refusals.
export const backendExactTexts = new Map([
  ['Photo scan', 'فحص الصور'],
  ['Face indexing', 'فهرسة الوجوه'],
  ['Search by description', 'البحث بالوصف'],
  ['Source access', 'الوصول إلى المصدر'],
  ['Discovery', 'اكتشاف الملفات'],
  ['Could not describe this photo', 'تعذّر وصف هذه الصورة'],
  ['Could not read this photo', 'تعذّرت قراءة هذه الصورة'],
  ['Could not index faces in this photo', 'تعذّرت فهرسة الوجوه في هذه الصورة'],
  ['Permission denied while opening this source', 'رُفض الإذن عند فتح هذا المصدر'],
  ['Its drive or network share is not connected', 'القرص أو المشاركة الشبكية التي عليها هذا المصدر غير متصلة'],
  ['The source could not be read', 'تعذّرت قراءة المصدر'],
  ['The source folder is missing or is not a folder', 'مجلد المصدر مفقود أو ليس مجلدًا'],
  ['A person in this filter is no longer in the catalog', 'أحد الأشخاص في عامل التصفية هذا لم يعد في الكتالوج'],
  ['An album or event in this filter was deleted', 'حُذف ألبوم أو حدث من عامل التصفية هذا'],
  ['Automatic albums cannot be used inside another filter; choose a manual album or event',
    'لا يمكن استخدام الألبومات التلقائية داخل عامل تصفية آخر؛ اختر ألبومًا أو حدثًا يدويًا'],
  ['A folder in this filter was removed from the library', 'أُزيل من المكتبة مجلد في عامل التصفية هذا'],
  ['Wait for the current scan, face index, or export to finish', 'انتظر حتى ينتهي الفحص أو فهرسة الوجوه أو التصدير الجاري'],
  ['Choose at least one photo', 'اختر صورة واحدة على الأقل'],
  ['There are no photos to export', 'لا توجد صور لتصديرها'],
  ['None of these photos are on a connected source', 'لا توجد أي من هذه الصور على مصدر متصل'],
  ['None of the photos could be read, so no zip was made', 'تعذّرت قراءة الصور كلها، فلم يُنشأ أي ملف مضغوط'],
  ['Choose where to save the zip', 'اختر مكان حفظ الملف المضغوط'],
  ['The folder chosen for the zip is not there anymore', 'المجلد الذي اخترته للملف المضغوط لم يعد موجودًا'],
  ['Choose a file name for the zip, not a folder', 'اختر اسم ملف للملف المضغوط، لا مجلدًا'],
  ['There is no finished zip to show', 'لا يوجد ملف مضغوط مكتمل لإظهاره'],
  ['The zip is no longer where it was saved', 'لم يعد الملف المضغوط في المكان الذي حُفظ فيه'],
  ['Could not open that original photo', 'تعذّر فتح الصورة الأصلية'],
  ['The file manager could not show that file', 'تعذّر على مدير الملفات إظهار هذا الملف'],
  // Refusals of a command, each sent as the whole message.
  ['Choose an album or an event', 'اختر ألبومًا أو حدثًا'],
  ['Choose a photo in this album as its cover', 'اختر صورة من هذا الألبوم لتكون غلافه'],
  ['That photo is no longer in the catalog', 'لم تعد هذه الصورة في الكتالوج'],
  ['There is no earlier rule to restore', 'لا توجد قاعدة سابقة لاستعادتها'],
  ['The earlier rule could not be read', 'تعذّرت قراءة القاعدة السابقة'],
  ['Give this album a name', 'اكتب اسمًا لهذا الألبوم'],
  ['This album is no longer in the catalog', 'لم يعد هذا الألبوم في الكتالوج'],
  ['Nothing matches; no photos were added', 'لا شيء يطابق؛ لم تُضَف أي صور'],
  ['That folder is not inside a folder in this library', 'هذا المجلد ليس داخل أي مجلد في هذه المكتبة'],
  ['Scan interrupted. Run the scan again to retry.', 'انقطع الفحص. شغّل الفحص مجددًا لإعادة المحاولة.'],
  ['Face indexing interrupted. Resume to continue unfinished photos.', 'انقطعت فهرسة الوجوه. استأنفها لمتابعة الصور التي لم تكتمل.'],
  ['This computer', 'هذا الحاسوب'],
  ['Choose Single or Group', 'اختر «فردية» أو «جماعية»'],
  ['That photo could not be opened as an image', 'تعذّر فتح هذه الصورة'],
  ['This person is no longer in the catalog', 'لم يعد هذا الشخص في الكتالوج'],
  ["That photo is no longer one of this person's", 'لم تعد هذه الصورة من صور هذا الشخص'],
  ['The catalog is not open.', 'الكتالوج غير مفتوح.'],
  ['Scan a folder with readable photos before finding people', 'افحص مجلدًا فيه صور قابلة للقراءة قبل البحث عن الأشخاص'],
  ['Local face indexing stopped unexpectedly. Resume to retry unfinished photos.',
    'توقفت فهرسة الوجوه على هذا الجهاز على نحو غير متوقع. استأنفها لإعادة محاولة الصور التي لم تكتمل.'],
  ['A photo folder is required', 'يلزم اختيار مجلد صور'],
  ['Choose an available folder on this computer', 'اختر مجلدًا متاحًا على هذا الحاسوب'],
  ['That folder is no longer in this library', 'لم يعد هذا المجلد في هذه المكتبة'],
  ['That folder is already in this library', 'هذا المجلد موجود في هذه المكتبة بالفعل'],
  ['That folder already contains a folder in this library. Remove the nested folder first, or keep using the existing one.',
    'يحتوي هذا المجلد بالفعل على مجلد من هذه المكتبة. أزل المجلد الداخلي أولًا، أو واصل استخدام الموجود.'],
  ['That source is no longer in the library', 'لم يعد هذا المصدر في المكتبة'],
  ['Choose a separate source root; the new path overlaps the old source', 'اختر جذرًا منفصلًا للمصدر؛ فالمسار الجديد يتداخل مع المصدر القديم'],
  ['The source changed while relinking; preview it again', 'تغيّر المصدر أثناء إعادة الربط؛ اعرض المعاينة مجددًا'],
  ['The catalog changed while relinking; preview it again', 'تغيّر الكتالوج أثناء إعادة الربط؛ اعرض المعاينة مجددًا'],
  ['Some photos are missing, changed, or ambiguous. Review the preview and choose a matching source before relinking.',
    'بعض الصور مفقودة أو تغيّرت أو يلتبس أمرها. راجع المعاينة واختر مصدرًا مطابقًا قبل إعادة الربط.'],
  ['That face is no longer in this group', 'لم يعد هذا الوجه في هذه المجموعة'],
  ['Choose a different person to merge into', 'اختر شخصًا آخر للدمج فيه'],
  ['Choose two different people', 'اختر شخصين مختلفين'],
  ['Those people are no longer in the catalog', 'لم يعد هذان الشخصان في الكتالوج'],
  ['Search by photo is not ready yet', 'البحث بالصورة غير جاهز بعد'],
  ['Choose a photo folder first', 'اختر مجلد صور أولًا'],
  ['That file is not in the indexed folders', 'هذا الملف ليس في المجلدات المفهرسة'],
  ['Choose a photo folder before scanning', 'اختر مجلد صور قبل الفحص'],
  ['Could not prepare photo metadata', 'تعذّر تجهيز البيانات الوصفية للصورة'],
  ['Photo changed while it was being scanned', 'تغيّرت الصورة أثناء فحصها'],
  // The details pass as a stage of the failure list, and its reason when none was kept.
  ['Photo details', 'تفاصيل الصور'],
  ['Could not read the details of this photo', 'تعذّرت قراءة تفاصيل هذه الصورة'],
  // A face run that finds the people's groups it kept only partly read.
  ['A sample of the groups was not read from the catalog', 'لم تُقرأ إحدى عيّنات المجموعات من الكتالوج'],
]);

// The reasons a source could not be opened, inside the scan's closing note.
export const backendReasonPhrases = new Map([
  ['permission was denied', 'الإذن بفتحه رُفض'],
  ['its drive or share is not connected', 'قرصه أو مشاركته الشبكية غير متصلين'],
  ['the folder is missing', 'المجلد مفقود'],
  ['it could not be read', 'قراءته تعذّرت'],
]);

// The core names the computer's own disks "This computer"; Arabic sentences
// name them in Arabic.
export function volumeName(label) {
  return label === 'This computer' ? 'هذا الحاسوب' : label;
}

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// The core writes counts with "," between thousands.
export function parseCount(text) {
  return Number(String(text).replace(/[,\s]/g, ''));
}

// "14 Jul 2019" or "14 Jul 2019 at 15:32", the core's way of writing a
// capture time, as the interface writes one ("2019-07-14T15:32"); null for
// any other text.
export function backendDateAsDayText(text) {
  const m = /^(\d{1,2}) ([A-Z][a-z]{2}) (\d{4})(?: at (\d{2}):(\d{2}))?$/.exec(text);
  const month = m ? months.indexOf(m[2]) : -1;
  if (month < 0) return null;
  const two = (n) => String(n).padStart(2, '0');
  return `${m[3]}-${two(month + 1)}-${two(m[1])}` + (m[4] === undefined ? '' : `T${m[4]}:${m[5]}`);
}

// "14 Jul 2019" or "14 Jul 2019 at 15:32" as an Arabic date; anything else as it came.
export function localizeBackendDate(text) {
  const m = /^(\d{1,2}) ([A-Z][a-z]{2}) (\d{4})(?: at (\d{2}):(\d{2}))?$/.exec(text);
  if (!m) return text;
  const month = months.indexOf(m[2]);
  if (month < 0) return text;
  const date = formatDate(new Date(Number(m[3]), month, Number(m[1])));
  if (m[4] === undefined) return date;
  const two = { minimumIntegerDigits: 2 };
  return `${date}، الساعة ${formatNumber(Number(m[4]), two)}:${formatNumber(Number(m[5]), two)}`;
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What was found beside the catalog where its log belongs, which Kavro did
// not apply.
const catalogFoundTexts = new Map([
  ['Beside the catalog was the log of another database, which would have replaced what the catalog holds.',
    'كان بجانب الكتالوج سجلّ لقاعدة بيانات أخرى، كان سيحلّ محلّ ما في الكتالوج.'],
  ['Beside the catalog was a log that was not written for this catalog file: it belongs to a copy of the catalog from another time, or to another catalog.',
    'كان بجانب الكتالوج سجلّ لم يُكتب لملف الكتالوج هذا: فهو لنسخة من الكتالوج من وقت آخر، أو لكتالوج آخر.'],
  ['Beside the catalog, where its log belongs, was a file that is not a log.',
    'كان بجانب الكتالوج، حيث يكون سجلّه، ملف ليس سجلًّا.'],
  ["Beside the catalog was a rollback journal, which Kavro's catalog never uses.",
    'كان بجانب الكتالوج سجلّ تراجع، وكتالوج Kavro لا يستخدمه أبدًا.'],
]);
const catalogFoundText = (english) => catalogFoundTexts.get(english) ?? english;

// Holes of the English patterns, as regular-expression pieces.
const holes = {
  count: '([0-9,]+)',
  name: '([^\\n]+?)',
  rest: '([^\\n]+)',
  day: '([^,\\n]+?)',
  reason: `(${[...backendReasonPhrases.keys()].map(escape).join('|')})`,
  found: `(${[...catalogFoundTexts.keys()].map(escape).join('|')})`,
};

// Builds one pattern from the English text: "{name}" is a hole, "(?:A|B)"
// and "(?:s)?" are choices whose branches are English text again, and "^" and
// "$" are anchors; everything else is literal.
function regexSource(text) {
  let out = '';
  for (const part of text.split(/(\{\w+\}|\(\?:[^)]*\)\??|\^|\$)/)) {
    if (!part) continue;
    const hole = /^\{(\w+)\}$/.exec(part);
    const choice = /^\(\?:([^)]*)\)(\??)$/.exec(part);
    if (hole) out += holes[hole[1]];
    else if (choice) out += `(?:${choice[1].split('|').map(regexSource).join('|')})${choice[2]}`;
    else if (part === '^' || part === '$') out += part;
    else out += escape(part);
  }
  return out;
}

function pattern(text, flags = '') {
  return new RegExp(regexSource(text), `g${flags}`);
}

const fixed = (english, arabic) => [pattern(english), () => arabic];
const leadIn = (english, arabic) => [new RegExp(`^${escape(english)}`, 'g'), () => arabic];
const km = 'كم';

export const backendPatterns = [
  fixed('This photo could not be analyzed.', 'تعذّر تحليل هذه الصورة.'),
  fixed('This photo has not been analyzed yet.', 'لم تُحلَّل هذه الصورة بعد.'),
  fixed('This person is not clearly visible here, so it is not labeled Single or Group for them.',
    'لا يظهر هذا الشخص بوضوح هنا، لذا لا تُصنَّف الصورة له «فردية» ولا «جماعية».'),
  fixed('This person is clear and no one else is.', 'هذا الشخص واضح، ولا يظهر غيره بوضوح.'),
  [pattern('This person is clear, with (?:1 clear person|{count} clear people) more.'),
    (_, count) => 'هذا الشخص واضح، ومعه ' + plural(count === undefined ? 1 : parseCount(count), {
      one: 'شخص آخر واضح',
      two: 'شخصان آخران واضحان',
      few: '# أشخاص آخرون واضحون',
      many: '# شخصًا آخر واضحًا',
      other: '# شخص آخر واضح',
    }) + '.'],
  fixed('No one is clearly visible.', 'لا يظهر أحد بوضوح.'),
  fixed('One person is clearly visible.', 'يظهر شخص واحد بوضوح.'),
  [pattern('{count} clear people are visible.'), (_, count) => plural(parseCount(count), {
    two: 'يظهر شخصان بوضوح.',
    few: 'يظهر # أشخاص بوضوح.',
    many: 'يظهر # شخصًا بوضوح.',
    other: 'يظهر # شخص بوضوح.',
  })],
  [pattern('Its metadata names the event “{name}”.'), (_, name) => `تذكر بياناتها الوصفية الحدث ${arabicQuote(name)}.`],
  [pattern('It has the keyword “{name}”.'), (_, name) => `تحمل الكلمة المفتاحية ${arabicQuote(name)}.`],
  [pattern('Taken about {count} km from the event’s other photos.'),
    (_, count) => `التُقطت على بُعد نحو ${formatNumber(parseCount(count))} ${km} من صور الحدث الأخرى.`],
  [pattern('Taken less than 1 km from the event’s other photos.'),
    () => `التُقطت على بُعد أقل من ${formatNumber(1)} ${km} من صور الحدث الأخرى.`],
  fixed('No location was recorded to compare with the event’s other photos.', 'لم يُسجَّل لها موقع يمكن مقارنته بصور الحدث الأخرى.'),
  fixed('It was taken on the first or last day and no time zone was recorded, so the camera clock may place it on the wrong day.',
    'التُقطت في اليوم الأول أو الأخير ولم تُسجَّل لها منطقة زمنية، لذا قد تضعها ساعة الكاميرا في غير يومها.'),
  [pattern('Taken {day}, within the event dates.'), (_, day) => `التُقطت في ${localizeBackendDate(day)}، ضمن تواريخ الحدث.`],
  [pattern('Taken {day}, a day outside the event dates; the camera clock may be off.'),
    (_, day) => `التُقطت في ${localizeBackendDate(day)}، وهو يوم خارج تواريخ الحدث؛ ربما كانت ساعة الكاميرا غير مضبوطة.`],
  [pattern('Taken {day}, outside the event dates.'), (_, day) => `التُقطت في ${localizeBackendDate(day)}، خارج تواريخ الحدث.`],
  fixed('A person in this rule is no longer in the catalog. Edit the rule to choose someone else.',
    'أحد الأشخاص في هذه القاعدة لم يعد في الكتالوج. عدّل القاعدة لتختار شخصًا آخر.'),
  fixed('An album or event in this rule was deleted. Edit the rule to choose another.',
    'حُذف ألبوم أو حدث من هذه القاعدة. عدّل القاعدة لتختار غيره.'),
  fixed('A folder in this rule was removed from the library. Edit the rule to choose another.',
    'أُزيل من المكتبة مجلد في هذه القاعدة. عدّل القاعدة لتختار غيره.'),
  [pattern('“{name}” could not be opened because {reason}; its cached photos were kept.'),
    (_, name, reason) => `تعذّر فتح ${arabicQuote(name)} لأن ${backendReasonPhrases.get(reason)}؛ وقد احتُفظ بصوره المخزّنة مؤقتًا.`],
  [pattern('{count} sources could not be opened; their cached photos were kept. See Settings for each one.'),
    (_, count) => `تعذّر فتح ${formatNumber(parseCount(count))} من المصادر؛ وقد احتُفظ بصورها المخزّنة مؤقتًا. راجع الإعدادات لمعرفة حال كل منها.`],
  [pattern('{count} (?:folder or file|folders or files) inside your sources could not be read, so photos in them were skipped this time. Everything else was indexed; see the paths in Settings.'),
    (_, count) => 'تعذّرت قراءة ' + plural(parseCount(count), {
      one: 'مجلد أو ملف واحد',
      two: 'مجلدين أو ملفين',
      few: '# مجلدات أو ملفات',
      many: '# مجلدًا أو ملفًا',
      other: '# مجلد أو ملف',
    }) + ' داخل مصادرك، فتُخطّيت الصور التي فيها هذه المرة. فُهرس كل ما عدا ذلك؛ راجع المسارات في الإعدادات.'],
  [pattern('“{name}” contains no photos now. If it is a network share it may not be mounted; its cached photos were kept.'),
    (_, name) => `لا يحتوي ${arabicQuote(name)} على صور الآن. إن كان مشاركة شبكية فربما لم تُركَّب؛ وقد احتُفظ بصوره المخزّنة مؤقتًا.`],
  fixed('The source contains no photos now. If it is a network share, it may not be mounted; its cached photos were kept.',
    'لا يحتوي المصدر على صور الآن. إن كان مشاركة شبكية، فربما لم تُركَّب؛ وقد احتُفظ بصوره المخزّنة مؤقتًا.'),
  [pattern('No supported photos found. Checked {count} regular file(?:s)? ({count} unsupported) and {count} linked (?:entry|entries). Kavro scans JPEG, PNG, HEIC, and HEIF; RAW, TIFF, and linked folders are not scanned.'),
    (_, files, unsupported, links) =>
      `لم يُعثر على صور مدعومة. الملفات العادية التي فُحصت: ${formatNumber(parseCount(files))} ` +
      `(غير المدعوم منها: ${formatNumber(parseCount(unsupported))})، والعناصر المرتبطة: ${formatNumber(parseCount(links))}. ` +
      'يفحص Kavro صيغ JPEG وPNG وHEIC وHEIF؛ ولا يفحص صيغ RAW وTIFF ولا المجلدات المرتبطة.'],
  [pattern('Removed {count} photo(?:s)? that no longer exist in their folders.'), (_, count) => plural(parseCount(count), {
    one: 'أُزيلت صورة واحدة لم تعد موجودة في مجلدها.',
    two: 'أُزيلت صورتان لم تعودا موجودتين في مجلديهما.',
    few: 'أُزيلت # صور لم تعد موجودة في مجلداتها.',
    many: 'أُزيلت # صورة لم تعد موجودة في مجلداتها.',
    other: 'أُزيلت # صورة لم تعد موجودة في مجلداتها.',
  })],
  fixed('Stopped by user. Resume to continue.', 'أُوقف بطلب منك. استأنف للمتابعة.'),
  fixed('No photo source could be opened.', 'تعذّر فتح أي مصدر للصور.'),
  fixed('Reconnect the drive or check folder permissions.', 'أعد توصيل القرص أو تحقّق من أذونات المجلد.'),
  [pattern('This photo is missing. Reconnect the drive “{name}” to open it. It was at {rest}.'),
    (_, name, path) => `هذه الصورة مفقودة. أعد توصيل القرص ${arabicQuote(volumeName(name))} لفتحها. كانت في ${isolateLeftToRight(path)}.`],
  [pattern('This photo is missing from {rest}. It was on the drive “{name}”.'),
    (_, path, name) => `هذه الصورة مفقودة من ${isolateLeftToRight(path)}. كانت على القرص ${arabicQuote(volumeName(name))}.`],
  [pattern('^Changed file: {rest}$', 'm'), (_, path) => `ملف تغيّر: ${isolateLeftToRight(path)}`],
  [pattern('^Not a file: {rest}$', 'm'), (_, path) => `ليس ملفًا: ${isolateLeftToRight(path)}`],
  [pattern('There is not enough free space there. The zip needs {name} and {name} is free.'),
    (_, needed, free) => `لا توجد مساحة خالية كافية هناك. يحتاج الملف المضغوط إلى ${isolateLeftToRight(needed)}، والمتاح ${isolateLeftToRight(free)} فقط.`],
  leadIn('Could not write the zip: ', 'تعذّرت كتابة الملف المضغوط: '),
  fixed('Could not reach the update server. Kavro will try again later.', 'تعذّر الوصول إلى خادم التحديثات. سيحاول Kavro مجددًا لاحقًا.'),
  fixed('The update server did not answer with an update list. Kavro will try again later.',
    'لم يُرسل خادم التحديثات قائمة بالتحديثات. سيحاول Kavro مجددًا لاحقًا.'),
  fixed('The newest version has no download for this computer yet.', 'لا يتوفر بعدُ تنزيل من أحدث إصدار لهذا الحاسوب.'),
  fixed("The update's signature did not match, so it was not installed.", 'لم يتطابق توقيع التحديث، لذا لم يُثبَّت.'),
  fixed('Kavro could not replace itself. Move Kavro to a folder you can write to, or install the new version from the website.',
    'تعذّر على Kavro استبدال نفسه. انقل Kavro إلى مجلد يمكنك الكتابة فيه، أو ثبّت الإصدار الجديد من الموقع.'),
  fixed('Kavro is busy with your photos. Install the update when it finishes.', 'يعمل Kavro على صورك الآن. ثبّت التحديث عندما ينتهي.'),
  leadIn('The update failed: ', 'فشل التحديث: '),
  fixed('Could not reach the download server. Check the connection and try again.',
    'تعذّر الوصول إلى خادم التنزيل. تحقّق من الاتصال وحاول مجددًا.'),
  fixed('The download was interrupted. Try again to continue where it stopped.', 'انقطع التنزيل. حاول مجددًا لمتابعته من حيث توقف.'),
  fixed('The downloaded file did not match, so it was deleted. Try again.', 'لم يتطابق الملف الذي نُزِّل، لذا حُذف. حاول مجددًا.'),
  fixed('There is not enough free disk space for the download.', 'لا توجد على القرص مساحة خالية كافية للتنزيل.'),
  fixed('Kavro could not save the download.', 'تعذّر على Kavro حفظ التنزيل.'),
  fixed('Search by description does not run on this computer.', 'لا يعمل البحث بالوصف على هذا الحاسوب.'),
  fixed('Stop the download before removing it.', 'أوقف التنزيل قبل إزالته.'),
  fixed('Kavro could not remove the download.', 'تعذّر على Kavro إزالة التنزيل.'),
  fixed('The search-by-description helper is missing from this copy of Kavro. Reinstall Kavro.',
    'البرنامج المساعد للبحث بالوصف مفقود من نسخة Kavro هذه. أعد تثبيت Kavro.'),
  fixed('The description model stopped while reading this photo.', 'توقف نموذج الوصف أثناء قراءة هذه الصورة.'),
  fixed('The description model keeps stopping. Try again later.', 'يتوقف نموذج الوصف مرارًا. حاول مجددًا لاحقًا.'),
  fixed('The description model gave an unexpected answer.', 'أعاد نموذج الوصف إجابة غير متوقعة.'),
  fixed('Download search by description first.', 'نزّل البحث بالوصف أولًا.'),
  leadIn('The description model could not start: ', 'تعذّر تشغيل نموذج الوصف: '),
  fixed('Download search by description on the Search tab to search by description.',
    'نزّل البحث بالوصف من علامة تبويب البحث لتتمكن من البحث بالوصف.'),
  fixed('No photos are ready to search by description yet. Kavro prepares them in the background after each scan.',
    'لا توجد صور جاهزة للبحث بالوصف بعد. يجهّزها Kavro في الخلفية بعد كل فحص.'),
  leadIn('The description model could not read this search: ', 'تعذّر على نموذج الوصف قراءة هذا البحث: '),
  [pattern('Keep a description under {count} characters'),
    (_, count) => `اجعل عدد أحرف الوصف أقل من ${formatNumber(parseCount(count))}`],
  // Sentences the core sends beyond those above: an original on a drive that
  // does not answer, the update refusals, and a catalog
  // that cannot be opened (its underlying error stays as it came).
  [pattern('The drive “{name}” is not responding. Wait for it or reconnect it to open this original. It was at {rest}.'),
    (_, name, path) => `القرص ${arabicQuote(volumeName(name))} لا يستجيب. انتظره أو أعد توصيله لفتح هذا الأصل. كان الأصل في ${isolateLeftToRight(path)}.`],
  fixed('Turn on Check for updates first.', 'شغّل «التحقق من وجود تحديثات» أولًا.'),
  fixed('No update is ready to install. Check for updates again.', 'لا يوجد تحديث جاهز للتثبيت. تحقّق من وجود تحديثات مجددًا.'),
  fixed('The update is already being installed.', 'التحديث قيد التثبيت بالفعل.'),
  fixed('This copy of Kavro cannot update itself because you may not change its folder. Install the new version the way you installed Kavro, for example with the package manager.',
    'لا تستطيع نسخة Kavro هذه تحديث نفسها لأنك لا تملك صلاحية التغيير في مجلدها. ثبّت الإصدار الجديد بالطريقة التي ثبّتَّ بها Kavro، بمدير الحزم مثلًا.'),
  fixed('This catalog was written by a newer version of Kavro. Update Kavro to open it.',
    'كُتب هذا الكتالوج بإصدار أحدث من Kavro. حدّث Kavro لتتمكن من فتحه.'),
  leadIn('Could not open the catalog: ', 'تعذّر فتح الكتالوج: '),
  leadIn('Could not read the catalog: ', 'تعذّرت قراءة الكتالوج: '),
  leadIn("Could not start the catalog's log: ", 'تعذّر بدء سجل الكتالوج: '),
  leadIn('Could not back up the catalog: ', 'تعذّر أخذ نسخة احتياطية من الكتالوج: '),
  leadIn('Could not create the backups folder: ', 'تعذّر إنشاء مجلد النسخ الاحتياطية: '),
  leadIn('Could not list catalog backups: ', 'تعذّر سرد النسخ الاحتياطية للكتالوج: '),
  leadIn('Database setup failed: ', 'تعذّر إعداد قاعدة البيانات: '),
  leadIn('Database migration failed: ', 'تعذّر ترحيل قاعدة البيانات: '),
  [pattern('Could not read the new source root: it did not answer within 8 seconds'),
    () => `تعذّرت قراءة جذر المصدر الجديد: لم يستجب خلال ${formatNumber(8)} ثوانٍ`],
  leadIn('Could not read the new source root: ', 'تعذّرت قراءة جذر المصدر الجديد: '),
  // The refusals of a search filter, an album rule and an event's days, shown
  // in place of the results, the rule's preview and the album page.
  fixed('The start date is after the end date', 'تاريخ البداية يقع بعد تاريخ النهاية'),
  [pattern('“{name}” is not a date; use YYYY-MM-DD'),
    (_, text) => `${arabicQuote(isolateLeftToRight(text))} ليس تاريخًا؛ اكتبه بالصيغة ${isolateLeftToRight('YYYY-MM-DD')}`],
  [pattern('Choose at most {count} values per filter'), (_, count) => `اختر ${plural(parseCount(count),
    { one: 'قيمة واحدة', two: 'قيمتين', few: '# قيم', many: '# قيمة', other: '# قيمة' })} على الأكثر في كل عامل تصفية`],
  fixed('This search was saved by a newer version of Kavro', 'حُفظ هذا البحث بإصدار أحدث من Kavro'),
  fixed('Add at least one filter; an automatic album would otherwise hold every photo',
    'أضف عامل تصفية واحدًا على الأقل، وإلا ضمّ الألبوم التلقائي كل الصور'),
  fixed('Add at least one filter before adding its results', 'أضف عامل تصفية واحدًا على الأقل قبل إضافة نتائجه'),
  fixed('The event starts after it ends', 'يبدأ الحدث بعد أن ينتهي'),
  // A description whose vector is still being computed, and a model download
  // in a build that has no download address.
  fixed('The description model is starting. Search again in a moment.', 'جارٍ تشغيل نموذج الوصف. أعد البحث بعد لحظة.'),
  fixed('This copy of Kavro has no download address for search by description. Place the two model files in its model folder by hand.',
    'لا تتضمن نسخة Kavro هذه عنوانًا لتنزيل البحث بالوصف. ضع بنفسك ملفَّي النموذج في مجلد النماذج الخاص بها.'),
  // A description searched in such a build while the files are missing.
  fixed("Place the two model files of search by description in Kavro's model folder to search by description.",
    'ضع بنفسك ملفَّي نموذج البحث بالوصف في مجلد النماذج الخاص بـ Kavro لتتمكن من البحث بالوصف.'),
  // The core's other sentences that carry a value: limits and sizes, paths,
  // the relink's conflict lines, and the details of a download, the
  // description helper and an update.
  [pattern('Use a place of {count} characters or fewer'),
    (_, count) => `اكتب مكانًا لا يزيد على ${plural(parseCount(count), { one: 'حرف واحد', two: 'حرفين', few: '# أحرف', many: '# حرفًا', other: '# حرف' })}`],
  [pattern('Use a name of {count} characters or fewer'),
    (_, count) => `اكتب اسمًا لا يزيد على ${plural(parseCount(count), { one: 'حرف واحد', two: 'حرفين', few: '# أحرف', many: '# حرفًا', other: '# حرف' })}`],
  [pattern('That image is too small for a cover. Choose one at least {count} pixels on each side.'),
    (_, count) => `هذه الصورة أصغر من أن تكون غلافًا. اختر صورة لا يقل كل جانب منها عن ${formatNumber(parseCount(count))} بكسل.`],
  [pattern('Choose Standard ({count}) or High detail ({count})'),
    (_, standard, high) => `اختر «قياسي» (${formatNumber(parseCount(standard), { useGrouping: false })}) أو «دقة عالية» (${
      formatNumber(parseCount(high), { useGrouping: false })})`],
  [pattern('Memory limit exceeded: {count} x {count} pixels need more than {count} MiB'),
    (_, width, height, limit) => `تجاوزت الصورة حد الذاكرة: أبعادها ${isolateLeftToRight(`${formatNumber(parseCount(width))} × ${formatNumber(parseCount(height))}`)} بكسل، وتحتاج إلى أكثر من ${formatNumber(parseCount(limit))} MiB`],
  [pattern('Permission denied while opening {rest}. Check access to the source and this file.'),
    (_, path) => `رُفض الإذن عند فتح ${isolateLeftToRight(path)}. تحقّق من صلاحيات الوصول إلى المصدر وإلى هذا الملف.`],
  [/(^|\n|: )((?:(?!: )[^\n])+?) is an? (\S+) image, not a JPEG, PNG, or HEIF file/g,
    (_, before, path, kind) => `${before}${isolateLeftToRight(path)} صورة بصيغة ${kind}، لا ملف JPEG أو PNG أو HEIF`],
  [/(^|\n|: )((?:(?!: )[^\n])+?) is not a JPEG, PNG, or HEIF file/g,
    (_, before, path) => `${before}${isolateLeftToRight(path)} ليس ملف JPEG أو PNG أو HEIF`],
  [pattern('^Invalid relative path: {rest}$', 'm'), (_, path) => `مسار نسبي غير صالح: ${isolateLeftToRight(path)}`],
  [pattern('^Duplicate destination: {rest}$', 'm'), (_, path) => `وجهة مكرّرة: ${isolateLeftToRight(path)}`],
  [pattern('^Linked destination is not scanned: {rest}$', 'm'), (_, path) => `الوجهة المرتبطة لا تُفحص: ${isolateLeftToRight(path)}`],
  [pattern('^Destination already belongs to another source: {rest}$', 'm'),
    (_, path) => `الوجهة تابعة بالفعل لمصدر آخر: ${isolateLeftToRight(path)}`],
  [/([^\s()]+) has SHA-256 ([0-9a-f]+)/g, (_, file, hex) => `بصمة SHA-256 للملف ${isolateLeftToRight(file)} هي ${isolateLeftToRight(hex)}`],
  [/([^\s()]+) is longer than ([0-9,]+) bytes/g,
    (_, file, size) => `الملف ${isolateLeftToRight(file)} أطول من ${formatNumber(parseCount(size))} بايت`],
  [/([^\s()]+) stopped at ([0-9,]+) of ([0-9,]+) bytes/g,
    (_, file, at, size) => `توقف تنزيل ${isolateLeftToRight(file)} عند ${formatNumber(parseCount(at))} من ${formatNumber(parseCount(size))} بايت`],
  [/([^\s()]+) answered ([0-9]{3}[^()\n]*)/g, (_, file, status) => `أجاب الخادم عن ${isolateLeftToRight(file)} بالرمز ${isolateLeftToRight(status.trim())}`],
  [pattern('{count} bytes'), (_, count) => `${formatNumber(parseCount(count))} بايت`],
  [pattern('it answered “{name}”'), (_, line) => `أجاب: ${arabicQuote(line)}`],
  [pattern('it did not answer within {count} s'), (_, seconds) => `لم يُجب خلال ${formatNumber(parseCount(seconds))} ث`],
  [/output (\S+) does not hold 32-bit floats/g, (_, name) => `المخرج ${isolateLeftToRight(name)} ليس أعدادًا عشرية من ${formatNumber(32)} بت`],
  [/the model has no node or output named "([^"\n]*)"/g, (_, name) => `لا يحتوي النموذج على عقدة أو مخرج باسم ${arabicQuote(isolateLeftToRight(name))}`],
  [/could not (write|read|replace|move the new program to|make a folder in) (.+?): /g, (_, action, path) => `${{
    write: 'تعذّرت كتابة', read: 'تعذّرت قراءة', replace: 'تعذّر استبدال', 'move the new program to': 'تعذّر نقل البرنامج الجديد إلى',
    'make a folder in': 'تعذّر إنشاء مجلد في',
  }[action]} ${isolateLeftToRight(path)}: `],
  [/(\S+) in it is not a regular file/g, (_, name) => `${isolateLeftToRight(name)} فيها ليس ملفًا عاديًا`],
  [/it holds (\S+) twice/g, (_, name) => `تحتوي على ${isolateLeftToRight(name)} مرتين`],
  fixed('its gzip data is damaged (', 'بيانات gzip فيها تالفة ('),
  [/the new version did not answer its version query within ([0-9.]+) seconds/g,
    (_, seconds) => `لم يُجب الإصدار الجديد عن سؤال إصداره خلال ${formatNumber(Number(seconds))} ث`],
  [/the new version ended with (signal|status) (-?[0-9]+) when asked for its version/g,
    (_, kind, code) => `انتهى الإصدار الجديد ${kind === 'signal' ? 'بالإشارة' : 'برمز الخروج'} ${formatNumber(Number(code))} حين سُئل عن إصداره`],
  [pattern('the new version answered “{name}” instead of “{name}”'),
    (_, said, expected) => `أجاب الإصدار الجديد ${arabicQuote(said)} بدلًا من ${arabicQuote(expected)}`],
  [pattern('the signature was made with another key ({name}, expected {name})'),
    (_, key, expected) => `التوقيع مصنوع بمفتاح آخر (${isolateLeftToRight(key)}، والمتوقع ${isolateLeftToRight(expected)})`],
  [/the signature is for version ([^\s,]+), not ([^\s)]+)/g,
    (_, signed, wanted) => `التوقيع للإصدار ${isolateLeftToRight(signed)} لا للإصدار ${isolateLeftToRight(wanted)}`],
  [/the (update server|package download) answered with status ([0-9]+)/g,
    (_, which, code) => `${which === 'update server' ? 'أجاب خادم التحديثات' : 'أجاب تنزيل الحزمة'} برمز الحالة ${formatNumber(Number(code))}`],
  [/the manifest has no entry for (\S+?)(?=\)|$|\s)/g, (_, key) => `لا تحتوي قائمة التحديثات على عنصر لـ ${isolateLeftToRight(key)}`],
  [/the manifest's (\S+) entry (is not an object|has no valid url|has no signature)/g, (_, key, what) => `عنصر ${isolateLeftToRight(key)} في قائمة التحديثات ${{
    'is not an object': 'ليس كائنًا', 'has no valid url': 'بلا عنوان صالح', 'has no signature': 'بلا توقيع',
  }[what]}`],
  // Whole refusals that keep a Latin word (the product, file formats).
  fixed('This rule was saved by a newer version of Kavro and cannot run here',
    'حُفظت هذه القاعدة بإصدار أحدث من Kavro، ولا يمكن تطبيقها هنا'),
  fixed('Kavro hit an internal error.', 'واجه Kavro خطأً داخليًا.'),
  fixed('That file could not be opened as an image. Choose a JPEG, PNG, HEIC, or WebP image.',
    'تعذّر فتح هذا الملف كصورة. اختر صورة بصيغة JPEG أو PNG أو HEIC أو WebP.'),
  fixed('That file could not be opened as a photo. Choose a JPEG, PNG, or HEIC image.',
    'تعذّر فتح هذا الملف كصورة. اختر صورة بصيغة JPEG أو PNG أو HEIC.'),
  // A catalog found damaged (at start-up, by the check of its pages or by any
  // statement), shown on the catalog error screen.
  [pattern('The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it are in the backups folder: {rest}'),
    (_, path) => `الكتالوج تالف، لذا توقف Kavro عن استخدامه وترك الملف على حاله. آخر النسخ السليمة منه في مجلد النسخ الاحتياطية: ${isolateLeftToRight(path)}`],
  [pattern('The catalog is damaged, so Kavro stopped using it and left the file as it is. There is no copy of it yet; to start a new catalog, move the file out of the data folder: {rest}'),
    (_, path) => `الكتالوج تالف، لذا توقف Kavro عن استخدامه وترك الملف على حاله. لا توجد منه أي نسخة بعد؛ لبدء كتالوج جديد، انقل الملف خارج مجلد البيانات: ${isolateLeftToRight(path)}`],
  // A file that is not the catalog, or may not be used as one, refused before
  // anything is written, and a log or journal beside the catalog that was not
  // written for it, which is moved aside and kept instead of being applied.
  [pattern("The catalog file is not a Kavro catalog but another program's database ((?:with the tables {name}|with the table {name}|without any table)), so Kavro left it as it is. Move it out of the data folder to start a new catalog, or put your catalog back in its place, then choose Try again: {rest}"),
    (_, tables, table, path) => `ملف الكتالوج ليس كتالوج Kavro بل قاعدة بيانات لبرنامج آخر (${
      table !== undefined ? `فيها الجدول ${isolateLeftToRight(table)}`
        : tables !== undefined ? `فيها الجداول ${isolateLeftToRight(tables)}` : 'بلا أي جدول'
    })، لذا تركه Kavro على حاله. انقله خارج مجلد البيانات لبدء كتالوج جديد، أو أعد كتالوجك إلى مكانه، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('{found} Kavro did not apply it and moved it aside. Choose Try again to open the catalog as its file holds it. The file that was moved aside is kept here: {rest}'),
    (_, found, path) => `${catalogFoundText(found)} لم يطبّقه Kavro ونقله جانبًا. اختر «حاول مجددًا» لفتح الكتالوج كما يحفظه ملفه. الملف الذي نُقل جانبًا محفوظ هنا: ${isolateLeftToRight(path)}`],
  [pattern('{found} Kavro did not apply it, and could not move it aside ({name}). Move it out of the data folder, then choose Try again: {rest}'),
    (_, found, error, path) => `${catalogFoundText(found)} لم يطبّقه Kavro، وتعذّر عليه نقله جانبًا (${isolateLeftToRight(error)}). انقله خارج مجلد البيانات، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('Beside the catalog, where the catalog keeps a working file, is something that is no file. Move it out of the data folder, then choose Try again: {rest}'),
    (_, path) => `بجانب الكتالوج، حيث يحتفظ الكتالوج بملف عمل، شيء ليس ملفًا. انقله خارج مجلد البيانات، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('The catalog file is a link to a file that is not there, so Kavro did not start a new catalog in its place. Connect the disk that holds the catalog, or remove the link to start a new catalog, then choose Try again: {rest}'),
    (_, path) => `ملف الكتالوج رابط إلى ملف غير موجود، لذا لم يبدأ Kavro كتالوجًا جديدًا مكانه. وصِّل القرص الذي يحمل الكتالوج، أو احذف الرابط لبدء كتالوج جديد، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('Kavro may not read the catalog file. Give yourself permission to read and change it, then choose Try again: {rest}'),
    (_, path) => `لا يملك Kavro صلاحية قراءة ملف الكتالوج. امنح نفسك صلاحية قراءته وتغييره، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('The catalog file is read-only, so Kavro cannot keep your library in it. Give yourself permission to change it, then choose Try again: {rest}'),
    (_, path) => `ملف الكتالوج للقراءة فقط، لذا لا يستطيع Kavro حفظ مكتبتك فيه. امنح نفسك صلاحية تغييره، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('Kavro may not change its data folder, so it cannot keep the catalog there. Give yourself permission to change the folder, then choose Try again: {rest}'),
    (_, path) => `لا يملك Kavro صلاحية التغيير في مجلد بياناته، لذا لا يستطيع حفظ الكتالوج فيه. امنح نفسك صلاحية التغيير في المجلد، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('Kavro may not change a working file of the catalog. Give yourself permission to change it, or remove it while Kavro is closed, then choose Try again: {rest}'),
    (_, path) => `لا يملك Kavro صلاحية تغيير أحد ملفات عمل الكتالوج. امنح نفسك صلاحية تغييره، أو احذفه وKavro مغلق، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
  [pattern('The disk that holds the catalog is full, so Kavro could not open it. Free some space on it, then choose Try again: {rest}'),
    (_, path) => `القرص الذي عليه الكتالوج ممتلئ، لذا تعذّر على Kavro فتحه. أفرغ بعض المساحة عليه، ثم اختر «حاول مجددًا»: ${isolateLeftToRight(path)}`],
];

// Lead-ins of the core's other failures: the action that failed, then ": "
// and what went wrong underneath. They are found where a failure begins: at
// the start of the message or of a line, after another lead-in's ": ", or
// after an opening parenthesis; what follows is rendered by the phrases
// below where Kavro wrote it and stays as it came where the system did.
export const backendLeadIns = new Map([
  ['Could not create album: ', 'تعذّر إنشاء الألبوم: '],
  ['Could not rename album: ', 'تعذّرت إعادة تسمية الألبوم: '],
  ['Could not update album: ', 'تعذّر تحديث الألبوم: '],
  ['Could not delete album: ', 'تعذّر حذف الألبوم: '],
  ['Could not check photos: ', 'تعذّر التحقق من الصور: '],
  ['Could not add photos to album: ', 'تعذّرت إضافة الصور إلى الألبوم: '],
  ['Could not remove photos from album: ', 'تعذّرت إزالة الصور من الألبوم: '],
  ['Could not suggest photos: ', 'تعذّر اقتراح الصور: '],
  ['Could not load album: ', 'تعذّر تحميل الألبوم: '],
  ['Could not load the rule history: ', 'تعذّر تحميل سجل القاعدة: '],
  ['Could not update the rule history: ', 'تعذّر تحديث سجل القاعدة: '],
  ['Could not load album photos: ', 'تعذّر تحميل صور الألبوم: '],
  ['Could not list albums: ', 'تعذّر سرد الألبومات: '],
  ['Could not search photos: ', 'تعذّر البحث في الصور: '],
  ['Could not count album photos: ', 'تعذّر عدّ صور الألبوم: '],
  ['Could not check album photos: ', 'تعذّر التحقق من صور الألبوم: '],
  ['Could not load album previews: ', 'تعذّر تحميل معاينات الألبوم: '],
  ['Could not update rules: ', 'تعذّر تحديث القواعد: '],
  ['Could not save the rule: ', 'تعذّر حفظ القاعدة: '],
  ['Could not update albums: ', 'تعذّر تحديث الألبومات: '],
  ['Could not start the analysis: ', 'تعذّر بدء التحليل: '],
  ['Kavro hit an internal error: ', 'واجه Kavro خطأً داخليًا: '],
  ['Could not create the data folder: ', 'تعذّر إنشاء مجلد البيانات: '],
  ['Could not create the thumbnails folder: ', 'تعذّر إنشاء مجلد الصور المصغّرة: '],
  ['Could not read the table changes: ', 'تعذّرت قراءة تغييرات الجداول: '],
  ['Could not read the catalog revision: ', 'تعذّرت قراءة رقم مراجعة الكتالوج: '],
  ['Could not update the catalog revision: ', 'تعذّر تحديث رقم مراجعة الكتالوج: '],
  ['Could not save composition: ', 'تعذّر حفظ تصنيف الصورة فردية أو جماعية: '],
  ['Could not read faces: ', 'تعذّرت قراءة الوجوه: '],
  ['Could not check composition: ', 'تعذّر التحقق من تصنيف الصور فردية أو جماعية: '],
  ['Could not summarize composition: ', 'تعذّر تلخيص تصنيف الصور فردية أو جماعية: '],
  ['Could not read composition: ', 'تعذّرت قراءة تصنيف الصورة فردية أو جماعية: '],
  ['Could not list photos to analyze: ', 'تعذّر سرد الصور المطلوب تحليلها: '],
  ['Composition migration failed: ', 'تعذّر ترحيل بيانات التصنيف فردية أو جماعية: '],
  ['Could not update composition: ', 'تعذّر تحديث تصنيف الصور فردية أو جماعية: '],
  ['Could not save the cover: ', 'تعذّر حفظ الغلاف: '],
  ['Could not read covers: ', 'تعذّرت قراءة الأغلفة: '],
  ['Cover migration failed: ', 'تعذّر ترحيل بيانات الأغلفة: '],
  ['Could not keep the cover: ', 'تعذّر الاحتفاظ بالغلاف: '],
  ['Could not read this person: ', 'تعذّرت قراءة بيانات هذا الشخص: '],
  ['Could not read the cover: ', 'تعذّرت قراءة الغلاف: '],
  ['Could not read that photo: ', 'تعذّرت قراءة هذه الصورة: '],
  ['Could not create the covers folder: ', 'تعذّر إنشاء مجلد الأغلفة: '],
  ['Could not start the description model: ', 'تعذّر تشغيل نموذج الوصف: '],
  ['Description migration failed: ', 'تعذّر ترحيل بيانات الأوصاف: '],
  ['Could not list photos to describe: ', 'تعذّر سرد الصور المطلوب وصفها: '],
  ['Could not save a photo description: ', 'تعذّر حفظ وصف إحدى الصور: '],
  ['Could not check descriptions: ', 'تعذّر التحقق من الأوصاف: '],
  ['Could not summarize descriptions: ', 'تعذّر تلخيص الأوصاف: '],
  ['Could not read people: ', 'تعذّرت قراءة الأشخاص: '],
  ['Could not read photo descriptions: ', 'تعذّرت قراءة أوصاف الصور: '],
  ['Could not search by description: ', 'تعذّر البحث بالوصف: '],
  ['Export migration failed: ', 'تعذّر ترحيل بيانات التصدير: '],
  ['Could not read the photos to export: ', 'تعذّرت قراءة الصور المطلوب تصديرها: '],
  ['Memory limit exceeded: ', 'تجاوزت الصورة حد الذاكرة: '],
  ['Could not read image: ', 'تعذّرت قراءة الصورة: '],
  ['Could not decode image: ', 'تعذّر فك ترميز الصورة: '],
  ['Could not read image orientation: ', 'تعذّرت قراءة اتجاه الصورة: '],
  ['Could not decode HEIC image: ', 'تعذّر فك ترميز صورة HEIC: '],
  ['Could not resize image: ', 'تعذّر تغيير حجم الصورة: '],
  ['Could not save JPEG: ', 'تعذّر حفظ ملف JPEG: '],
  ['Could not start face indexing: ', 'تعذّر بدء فهرسة الوجوه: '],
  ['Face catalog migration failed: ', 'تعذّر ترحيل بيانات الوجوه في الكتالوج: '],
  ['Could not clear catalog: ', 'تعذّر مسح الكتالوج: '],
  ['Could not remove thumbnails: ', 'تعذّرت إزالة الصور المصغّرة: '],
  ['Could not remove face crops: ', 'تعذّرت إزالة صور الوجوه المقتطعة: '],
  ['Could not remove custom covers: ', 'تعذّرت إزالة الأغلفة المخصّصة: '],
  ['Could not recreate thumbnail directory: ', 'تعذّرت إعادة إنشاء مجلد الصور المصغّرة: '],
  ['Could not open that folder: ', 'تعذّر فتح هذا المجلد: '],
  ['Could not remove library folder: ', 'تعذّرت إزالة مجلد المكتبة: '],
  ['Could not read library folder: ', 'تعذّرت قراءة مجلد المكتبة: '],
  ['Could not read library folders: ', 'تعذّرت قراءة مجلدات المكتبة: '],
  ['Could not clean empty people: ', 'تعذّر حذف الأشخاص الذين لم تعد لهم صور: '],
  ['Could not reset scan state: ', 'تعذّرت إعادة تعيين حالة الفحص: '],
  ['Could not reset face index state: ', 'تعذّرت إعادة تعيين حالة فهرسة الوجوه: '],
  ['Could not save library folder: ', 'تعذّر حفظ مجلد المكتبة: '],
  ['Could not relink photo: ', 'تعذّرت إعادة ربط الصورة: '],
  ['Could not relink source: ', 'تعذّرت إعادة ربط المصدر: '],
  ['Could not relink sidecars: ', 'تعذّرت إعادة ربط ملفات XMP المرافقة: '],
  ['Photo details migration failed: ', 'تعذّر ترحيل بيانات تفاصيل الصور: '],
  ['Could not list photo details to read: ', 'تعذّر سرد تفاصيل الصور المطلوب قراءتها: '],
  ['Could not save photo details: ', 'تعذّر حفظ تفاصيل الصور: '],
  ['Could not check photo details: ', 'تعذّر التحقق من تفاصيل الصور: '],
  ['Could not summarize photo details: ', 'تعذّر تلخيص تفاصيل الصور: '],
  ['Could not read photo details: ', 'تعذّرت قراءة تفاصيل الصورة: '],
  ['Could not record XMP sidecars: ', 'تعذّر تسجيل ملفات XMP المرافقة: '],
  ['Could not load people: ', 'تعذّر تحميل الأشخاص: '],
  ['Could not load photos: ', 'تعذّر تحميل الصور: '],
  ['Could not count photos: ', 'تعذّر عدّ الصور: '],
  ['Could not load faces: ', 'تعذّر تحميل الوجوه: '],
  ['Could not encode the preview: ', 'تعذّر ترميز المعاينة: '],
  ['Face detection failed: ', 'تعذّر اكتشاف الوجوه: '],
  ['Invalid face detection output: ', 'نتيجة غير صالحة لاكتشاف الوجوه: '],
  ['Face recognition failed: ', 'تعذّر التعرّف على الوجه: '],
  ['Invalid face embedding: ', 'بصمة وجه غير صالحة: '],
  ['Could not load local face model: ', 'تعذّر تحميل نموذج الوجوه المحلي: '],
  ['Invalid face model input: ', 'مُدخل غير صالح لنموذج الوجوه: '],
  ['Invalid detector outputs: ', 'مخرجات غير صالحة لمكتشف الوجوه: '],
  ['Could not prepare local face model: ', 'تعذّر تجهيز نموذج الوجوه المحلي: '],
  ['Could not read cached photo: ', 'تعذّرت قراءة الصورة المخزّنة مؤقتًا: '],
  ['Could not read file metadata: ', 'تعذّرت قراءة بيانات الملف: '],
  ['Could not inspect thumbnail cache: ', 'تعذّر فحص ذاكرة الصور المصغّرة المؤقتة: '],
  ['Could not clean thumbnail staging file: ', 'تعذّر حذف ملف الصورة المصغّرة المؤقت: '],
  ['Could not open the original photo: ', 'تعذّر فتح الصورة الأصلية: '],
  ['Could not open the file manager: ', 'تعذّر فتح مدير الملفات: '],
  ['Could not save scan issue: ', 'تعذّر حفظ مشكلة الفحص: '],
  ['Could not save source status: ', 'تعذّر حفظ حالة المصدر: '],
  ['Could not save scanned photo: ', 'تعذّر حفظ الصورة المفحوصة: '],
  ['Could not save failed photo: ', 'تعذّر حفظ الصورة التي تعذّرت معالجتها: '],
  ['Could not save scan progress: ', 'تعذّر حفظ تقدّم الفحص: '],
  ['Could not check for removed photos: ', 'تعذّر التحقق من الصور المُزالة: '],
  ['Could not remove deleted photos: ', 'تعذّرت إزالة الصور المحذوفة: '],
  ['Could not make a preview: ', 'تعذّر إنشاء معاينة: '],
  ['The scan stopped unexpectedly: ', 'توقف الفحص على نحو غير متوقع: '],
  ['The photo analysis stopped unexpectedly: ', 'توقف تحليل الصور على نحو غير متوقع: '],
  ['Could not start scan: ', 'تعذّر بدء الفحص: '],
  ['Could not create thumbnail directory: ', 'تعذّر إنشاء مجلد الصور المصغّرة: '],
  ['Could not read catalog for scan discovery: ', 'تعذّرت قراءة الكتالوج لاكتشاف ملفات الفحص: '],
  ['Could not initialize scan progress: ', 'تعذّرت تهيئة تقدّم الفحص: '],
  ['Could not reset scan issues: ', 'تعذّرت إعادة تعيين مشكلات الفحص: '],
  ['Could not finish scan: ', 'تعذّر إنهاء الفحص: '],
  ['Could not publish cached thumbnail: ', 'تعذّر نشر الصورة المصغّرة المخزّنة مؤقتًا: '],
  ['Could not read scan state: ', 'تعذّرت قراءة حالة الفحص: '],
  ['Could not check this filter: ', 'تعذّر التحقق من عامل التصفية هذا: '],
  ['Bad update address: ', 'عنوان التحديث غير صالح: '],
  ['failed to read file: ', 'تعذّرت قراءة الملف: '],
  ['not a HEIF/HEIC file: ', 'ليس ملف HEIF/HEIC: '],
  ['unsupported codec: ', 'برنامج ترميز غير مدعوم: '],
  ['unsupported HEIF feature: ', 'ميزة HEIF غير مدعومة: '],
  ['HEVC decode failed: ', 'تعذّر فك ترميز HEVC: '],
  ['required box missing: ', 'جزء لازم من الملف مفقود: '],
  ['invalid HEIF structure: ', 'بنية HEIF غير صالحة: '],
  ['truncated or corrupt file while reading ', 'الملف مقطوع أو تالف عند قراءة '],
  ['the package is not an update package: ', 'الحزمة ليست حزمة تحديث: '],
  ['the new version could not be started: ', 'تعذّر تشغيل الإصدار الجديد: '],
  ['could not find the running program: ', 'تعذّر العثور على البرنامج قيد التشغيل: '],
]);

// What went wrong, in Kavro's own words, wherever it stands in a message.
export const backendPhrases = new Map([
  ['unknown image library error', 'خطأ غير معروف في مكتبة الصور'],
  ['too many photos to keep', 'الصور أكثر من أن يُحتفظ بها'],
  ['Not a regular file', 'ليس ملفًا عاديًا'],
  ['The image format could not be determined', 'تعذّر تحديد صيغة الصورة'],
  ['the image library did not start', 'لم تبدأ مكتبة الصور العمل'],
  ['the image library failed', 'أخفقت مكتبة الصور'],
  ['the file is larger than 512 MiB', () => `حجم الملف أكبر من ${formatNumber(512)} MiB`],
  ['HEIC decoder returned an invalid pixel buffer', 'أعاد مفكّك ترميز HEIC بيانات بكسل غير صالحة'],
  ['the image has no valid size or layout', 'ليس للصورة حجم أو ترتيب صالح'],
  ['the image has no valid size', 'ليس للصورة حجم صالح'],
  ['the pixel buffer is shorter than the image size', 'بيانات البكسل أقصر مما يقتضيه حجم الصورة'],
  ['unexpected pixel layout after resizing', 'ترتيب غير متوقع للبكسلات بعد تغيير الحجم'],
  ['the target size is empty', 'الحجم المطلوب فارغ'],
  ['the target size is not valid', 'الحجم المطلوب غير صالح'],
  ['not enough memory for this photo', 'لا تكفي الذاكرة لهذه الصورة'],
  ['unknown error', 'خطأ غير معروف'],
  ['unexpected end of file', 'انتهى الملف قبل أوانه'],
  ['seek out of range', 'موضع القراءة خارج حدود الملف'],
  ['The photo\'s pixel data does not match its size', 'بيانات بكسل الصورة لا تطابق حجمها'],
  ['Local detector returned unexpected tensor dimensions', 'أعاد مكتشف الوجوه المحلي مصفوفة بأبعاد غير متوقعة'],
  ['Local recognizer returned an unexpected embedding size', 'أعاد نموذج التعرّف المحلي بصمة وجه بحجم غير متوقع'],
  ['Face recognizer produced an invalid embedding', 'أنتج نموذج التعرّف على الوجوه بصمة غير صالحة'],
  ['Face landmarks are degenerate', 'معالم الوجه غير صالحة'],
  ['Face alignment is degenerate', 'تعذّرت محاذاة الوجه'],
  ['the input tensor has the wrong size', 'حجم مصفوفة الإدخال غير صحيح'],
  ['the output does not hold 32-bit floats', () => `المخرجات ليست أعدادًا عشرية من ${formatNumber(32)} بت`],
  ['the model holds no layers', 'النموذج لا يحتوي على أي طبقات'],
  ['the model declares no input', 'النموذج لا يعلن أي مُدخل'],
  ['the model declares no output', 'النموذج لا يعلن أي مُخرج'],
  ['the scan state row is missing', 'سجل حالة الفحص مفقود'],
  ['the folder is no longer in the library', 'لم يعد المجلد في المكتبة'],
  ['the entry name is too long for a zip', 'اسم العنصر أطول من أن يتسع له ملف مضغوط'],
  ['the file grew past 4 GiB while it was copied', () => `تجاوز حجم الملف ${formatNumber(4)} GiB أثناء نسخه`],
  ['the originals stopped being read before the end', 'توقفت قراءة الصور الأصلية قبل اكتمالها'],
  ['the originals were read out of step', 'قُرئت الصور الأصلية بغير ترتيبها'],
  ['the HTTP client could not be created', 'تعذّر إنشاء عميل HTTP'],
  ['the answer is not valid UTF-8', 'الإجابة ليست نصًا صالحًا بترميز UTF-8'],
  ['it quit', 'توقف عن العمل'],
  ['it was closed', 'أُغلق'],
  ['it was stopped', 'أُوقف'],
  ['out of memory', 'نفدت الذاكرة'],
  ['the address cannot be written back', 'تتعذّر إعادة كتابة العنوان'],
  ['could not start an HTTP request', 'تعذّر بدء طلب HTTP'],
  ['the public key is neither a minisign key file nor one encoded as base64', 'المفتاح العام ليس ملف مفتاح minisign ولا مفتاحًا بترميز base64'],
  ['the public key file has no key line', 'لا يحتوي ملف المفتاح العام على سطر المفتاح'],
  ['the public key line is not a minisign Ed25519 key', 'سطر المفتاح العام ليس مفتاح minisign من نوع Ed25519'],
  ['the signature is not valid text', 'التوقيع ليس نصًا صالحًا'],
  ['the signature has fewer than four lines', 'التوقيع أقل من أربعة أسطر'],
  ['the signature does not start with an untrusted comment', 'لا يبدأ التوقيع بتعليق غير موثوق'],
  ['the signature line is not valid base64 of a minisign signature', 'سطر التوقيع ليس توقيع minisign صالحًا بترميز base64'],
  ['the signature uses an unknown algorithm', 'يستخدم التوقيع خوارزمية غير معروفة'],
  ['the signature has no trusted comment', 'ليس في التوقيع تعليق موثوق'],
  ['the global signature is not valid base64 of a signature', 'التوقيع الشامل ليس توقيعًا صالحًا بترميز base64'],
  ['the signature library could not start', 'تعذّر تشغيل مكتبة التواقيع'],
  ['the signature does not verify against the public key', 'لا يتحقق التوقيع بالمفتاح العام'],
  ['the trusted comment does not verify against the public key', 'لا يتحقق التعليق الموثوق بالمفتاح العام'],
  ['the signature is not valid base64', 'التوقيع ليس بترميز base64 صالح'],
  ['the signature names no version', 'لا يذكر التوقيع أي إصدار'],
  ['it is not gzip-compressed', 'ليست مضغوطة بصيغة gzip'],
  ['could not start gzip', 'تعذّر تشغيل فك ضغط gzip'],
  ['corrupt data', 'بيانات تالفة'],
  ['its gzip data ends early', 'تنتهي بيانات gzip فيها قبل أوانها'],
  ['it holds no tar archive', 'لا تحتوي على أرشيف tar'],
  ['a tar header is damaged', 'أحد رؤوس أرشيف tar تالف'],
  ['a tar header has no valid size', 'أحد رؤوس أرشيف tar بلا حجم صالح'],
  ['the tar archive ends early', 'ينتهي أرشيف tar قبل أوانه'],
  ['it holds no kavro program', 'لا تحتوي على برنامج kavro'],
  ['the manifest is not valid JSON', 'قائمة التحديثات ليست JSON صالحًا'],
  ['the manifest is not a JSON object', 'قائمة التحديثات ليست كائن JSON'],
  ['the manifest has no version', 'لا تذكر قائمة التحديثات أي إصدار'],
  ["the manifest's version is not a semantic version", 'إصدار قائمة التحديثات ليس رقم إصدار دلاليًا'],
  ['the running version is not a semantic version', 'الإصدار قيد التشغيل ليس رقم إصدار دلاليًا'],
  ['the manifest has no platforms', 'لا تذكر قائمة التحديثات أي منصات'],
  ['it is not a file', 'ليس ملفًا'],
  ['(only HEVC/`hvc1` items are supported)', '(لا تُدعم إلا عناصر HEVC/`hvc1`)'],
  // A statement refused once the catalog was found damaged or closed, a full
  // disk (as a failed scan or analysis pass tells it in the progress strip),
  // and a backup copy that was not kept.
  ['the catalog file is damaged', 'ملف الكتالوج تالف'],
  ['database or disk is full', 'قاعدة البيانات أو القرص ممتلئ'],
  ['the disk is full', 'القرص ممتلئ'],
  ['the catalog is closed', 'الكتالوج مغلق'],
  ['the copy did not pass its check', 'لم تجتز النسخة فحصها'],
]);

// A file or folder that could not be read or opened, named by its path: the
// last lead-ins tried, after every known action has had its turn.
export const backendPathLeadIns = [
  [/(^|\n)Could not read (.+?): /g, (_, start, path) => `${start}تعذّرت قراءة ${isolateLeftToRight(path)}: `],
  [/(^|\n)Could not open (.+?): /g, (_, start, path) => `${start}تعذّر فتح ${isolateLeftToRight(path)}: `],
];

const phraseSource = (keys) => [...keys].sort((a, b) => b.length - a.length).map(escape).join('|');
const leadInPattern = new RegExp(`(^|\\n|: |\\()(${phraseSource(backendLeadIns.keys())})`, 'g');
const phrasePattern = new RegExp(`(${phraseSource(backendPhrases.keys())})`, 'g');

export function translateBackendText(text) {
  if (text === undefined || text === null || text === '') return '';
  const english = String(text);
  if (currentLanguage() === 'en') return english;
  const exact = backendExactTexts.get(english.trim());
  if (exact !== undefined) return exact;
  let out = english;
  for (const [match, replace] of backendPatterns) out = out.replace(match, replace);
  // A lead-in may follow another one; each pass renders the next.
  for (let pass = 0; pass < 4; pass += 1) {
    const before = out;
    out = out.replace(leadInPattern, (_, start, lead) => start + backendLeadIns.get(lead));
    if (out === before) break;
  }
  for (const [match, replace] of backendPathLeadIns) out = out.replace(match, replace);
  return out.replace(phrasePattern, (phrase) => {
    const arabic = backendPhrases.get(phrase);
    return typeof arabic === 'function' ? arabic() : arabic;
  });
}

// Failed commands reject with an error object whose message is the core's
// sentence; its message is what the user should read, not "Error: …".
export function translateError(failure) {
  if (typeof failure === 'string') return translateBackendText(failure);
  if (failure instanceof Error || (failure && typeof failure === 'object' && typeof failure.message === 'string'))
    return translateBackendText(failure.message);
  return translateBackendText(String(failure));
}
