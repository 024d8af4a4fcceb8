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

// Holes of the English patterns, as regular-expression pieces.
const holes = {
  count: '([0-9,]+)',
  name: '([^\\n]+?)',
  rest: '([^\\n]+)',
  day: '([^,\\n]+?)',
  reason: `(${[...backendReasonPhrases.keys()].map(escape).join('|')})`,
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
  fixed('This catalog was written by a newer version of Kavro. Update Kavro to open it.',
    'كُتب هذا الكتالوج بإصدار أحدث من Kavro. حدّث Kavro لتتمكن من فتحه.'),
  leadIn('Could not open the catalog: ', 'تعذّر فتح الكتالوج: '),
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
  // A catalog found damaged (at start-up, by the check of its pages or by any
  // statement), shown on the catalog error screen.
  [pattern('The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it are in the backups folder: {rest}'),
    (_, path) => `الكتالوج تالف، لذا توقف Kavro عن استخدامه وترك الملف على حاله. آخر النسخ السليمة منه في مجلد النسخ الاحتياطية: ${isolateLeftToRight(path)}`],
  // The failures of the analysis passes, shown in the progress strip and on
  // the settings page; a full disk is the one SQLite text said in Arabic.
  leadIn('Could not list photo details to read: ', 'تعذّر سرد الصور التي تُقرأ تفاصيلها: '),
  leadIn('Could not save photo details: ', 'تعذّر حفظ تفاصيل الصور: '),
  leadIn('Could not check photo details: ', 'تعذّر التحقق من تفاصيل الصور: '),
  leadIn('Could not summarize photo details: ', 'تعذّر تلخيص تفاصيل الصور: '),
  leadIn('Could not list photos to analyze: ', 'تعذّر سرد الصور التي تُحلَّل: '),
  leadIn('Could not read faces: ', 'تعذّرت قراءة الوجوه: '),
  leadIn('Could not save composition: ', 'تعذّر حفظ من يظهر بوضوح في الصورة: '),
  leadIn('Could not list photos to describe: ', 'تعذّر سرد الصور التي توصَف: '),
  leadIn('Could not save a photo description: ', 'تعذّر حفظ وصف صورة: '),
  fixed('database or disk is full', 'قاعدة البيانات أو القرص ممتلئ'),
  // A photo's reading asked for a person who is no longer there.
  fixed('This person is no longer in the catalog', 'لم يعد هذا الشخص في الكتالوج'),
];

export function translateBackendText(text) {
  if (text === undefined || text === null || text === '') return '';
  const english = String(text);
  if (currentLanguage() === 'en') return english;
  const exact = backendExactTexts.get(english.trim());
  if (exact !== undefined) return exact;
  let out = english;
  for (const [match, replace] of backendPatterns) out = out.replace(match, replace);
  return out;
}

// Failed commands reject with an error object whose message is the core's
// sentence; its message is what the user should read, not "Error: …".
export function translateError(failure) {
  if (typeof failure === 'string') return translateBackendText(failure);
  if (failure instanceof Error || (failure && typeof failure === 'object' && typeof failure.message === 'string'))
    return translateBackendText(failure.message);
  return translateBackendText(String(failure));
}
