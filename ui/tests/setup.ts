// The pages' texts load beside the page code in the application; tests render page code
// directly, so they are there from the start.
import { loadPageTexts } from '../lib/i18n';

await loadPageTexts();
