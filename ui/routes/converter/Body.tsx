'use client';
// The /converter page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ConverterBody() {
  return <RoutePlaceholder path="/converter" />;
}
