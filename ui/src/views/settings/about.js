// The settings page's About section: the program's version and licence, and
// every work built into the program, each with its copyright and the whole
// text of its licence: the notices of the Debian package's copyright file,
// bundled from the works themselves when the interface is built. Names,
// copyrights and licence texts stay as their authors wrote them, left to
// right; what each work does is said in the interface's language.
import notices from 'kavro:notices';
import { interfaceVersion, texts } from '../../texts/index.js';
import { html } from '../../widgets/index.js';
import './about.css';

const ltr = (text) => html`<bdi dir="ltr">${text}</bdi>`;

// `title` is a name as its authors wrote it (left to right), or the
// program's own line in the interface's language (`own`).
function Notice({ title, own, use, copyright, spdx, text }) {
  return html`<li>
    <details class="failure-details notice">
      <summary><strong>${own ? title : ltr(title)}</strong> <span class="notice-licence">${ltr(spdx.replace(/^LicenseRef-/, ''))}</span>
        ${use ? html`<span class="notice-use">${use}</span>` : null}</summary>
      <div class="notice-body" dir="ltr">
        ${copyright.map((line) => html`<p class="notice-copyright">Copyright © ${line}</p>`)}
        <pre class="notice-text">${text}</pre>
      </div>
    </details>
  </li>`;
}

export function AboutSection({ version }) {
  const { own, works } = notices;
  return html`<section class="settings-section about-section">
    <div class="settings-section-heading"><h2>${texts.aboutKavro}</h2><p>${texts.aboutLede}</p></div>
    <ul class="notice-list">
      <${Notice} own title=${texts.ownLicence(version ?? interfaceVersion)} copyright=${own.copyright} spdx=${own.spdx} text=${own.text} />
    </ul>
    <h3 class="notice-heading">${texts.includedWorks}</h3>
    <ul class="notice-list">
      ${works.map((work) => html`<${Notice} key=${work.id} title=${work.version ? `${work.name} ${work.version}` : work.name}
        use=${texts.noticeUse[work.use]} copyright=${work.copyright} spdx=${work.spdx} text=${work.text} />`)}
    </ul>
  </section>`;
}
